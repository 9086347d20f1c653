// The stand-in web site's browser sign-in and the service's desktop redeem.
//
//   GET /?auth=signin|signup&desktop=1&redirect_uri=URI&state=S
//     The sign-in page as the browser shows it once the user got through: it records the
//     request, hands out a one-time code for the signing-in account (the demo account
//     unless a test chose another) and links back to URI?code=CODE&state=S.
//   POST /api/v1/auth/desktop-redeem {"code": C}
//     200 {"custom_token": T, "email": E} for an unused code (the code is then used up);
//     400 {"detail": "Invalid or expired sign-in code."} otherwise.
//   GET /_control/browser-signin
//     {"requests": [{"auth", "desktop", "redirect_uri", "state", "code"}, ...]}, oldest first.
//   POST /_control/browser-signin {"email": E, "redeem_email": R}   (each key optional)
//     The account the next sign-in pages sign in as, and the e-mail the redeem answer
//     names for it ("" leaves the member out).
#pragma once

#include <string>

#include "standin/standin.h"

namespace standin {

// A one-time code the redeem route accepts for `email` (what the sign-in page hands out).
std::string issue_desktop_code(StandIn& s, const std::string& email);

}  // namespace standin
