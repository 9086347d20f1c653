// What leaves the machine for analytics or error reports is scrubbed first: no home
// path, file name, e-mail address or token. Every text of an analytics event and of an
// error report passes through here when it is queued; fields are never dropped, only
// their texts rewritten.
//
// The rules, applied in this order to each text:
//   1. the home folder (at the start of a path) becomes "~";
//   2. a URL's user name and password become one "<token>", its host stays
//      ("https://<token>@example.com/x");
//   3. "Bearer x" / "Basic x" keep the scheme word, x becomes "<token>";
//   4. a value named like a secret ("key=", "api_key=", "access_token\":\"", "password: "...,
//      the name ending in key, token, secret, password, passwd, passphrase, auth,
//      authorization, signature, sig, session, credential or cookie, or being the word
//      pw, pwd, pass, pin, otp or totp: "pin=", "user_pin=", "userPin=", not "spin=") becomes
//      "<token>"; after an authorization name a scheme word stays and the word after it goes
//      ("authorization: token <token>"), or, when parameters follow the scheme ("Digest
//      username=\"ada\", nonce=..."), the value of each; a cookie header's pairs keep their
//      names and lose their values ("Cookie: SID=<token>; HSID=<token>"); an OAuth code
//      in a URL ("?code=", "&code=") goes too; a passphrase's value, a secret's after
//      a colon and a token's after "=" too, is all its words to the end of its clause
//      ("passphrase: correct horse battery staple", "secret: <token>, then refused",
//      "Token=<token>": up to a "," ";" "&" quote, closing bracket, line break or
//      sentence's end), and the word after a bare "password", "passwd", "pwd", "pw",
//      "pass" or "passphrase" goes unless it is a word of the message ("password <token>
//      was refused", "password reset failed"), past an "is" or "was" the words to the end
//      of the clause ("my password is <token>");
//   5. an e-mail address becomes "<email>": also one written with "%40" (in a URL's
//      query), with a quoted local part, or with letters beyond ASCII;
//   6. a path (from "/", "~/" or "~user/" at the start of a word, after ":" or "=", or
//      after "file://") keeps its first component ("~", "/tmp", "/usr"...), the folders
//      after it become one "…" and its last component, the file name, becomes "<file>":
//      "/home/ada/Clients/memo.m4a" with home "/home/ada" is "~/…/<file>", "/tmp/x.wav" is
//      "/tmp/<file>", "~bob/x/y.wav" is "~…/<file>". A path runs while a "/" follows
//      within the same run of words (up to a line break, a double quote, another path or a
//      URL), whatever its folders hold: "~/Chris' Clients/", "~/Meeting: Acme Corp/", a
//      tab, "~/Notes because of Acme/". Its file name may hold spaces and apostrophes
//      ("Acme merger Q3") and ends at its stop: a colon followed by a space, a digit or the
//      end (so ": reason" and ":12:5" stay), a quote, a closing bracket it did not open, a
//      tab or line break, the start of another path, the end. A path not opened by a quote
//      also ends where a file name can end: after its extension ("x.wav because ...") or a
//      shared library's version ("libc.so.6 (0x7f12) then crashed"), and before a word of
//      the message ("job_7 answered 503", "... failed"), so what explains the failure
//      stays; a path opened by a quote ends at that quote;
//   7. a JWT (three base64url pieces joined by ".", the first "eyJ...", the last possibly
//      empty) becomes one "<token>"; a run of 24 or more characters of A-Z a-z 0-9 + = _ -
//      holding a letter and a digit (hexadecimal or base64 keys) becomes "<token>", and so
//      does a run of 16 or more capital letters and digits holding both (an access key id)
//      and a run that starts like a known token ("xoxb-", "ghp_", "glpat-"...); a UUID in
//      its 8-4-4-4-12 form is an id and stays.
// URLs keep their host and path (only "file://" paths are treated as paths); their query
// values go by rules 4 and 7.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

namespace tallow::telemetry {

inline constexpr const char* kFilePlaceholder = "<file>";
inline constexpr const char* kEmailPlaceholder = "<email>";
inline constexpr const char* kTokenPlaceholder = "<token>";

// The text scrubbed with `home` as the home folder (none when empty or "/").
std::string scrub_text(std::string_view text, std::string_view home);
// With the process's home folder ($HOME).
std::string scrub_text(std::string_view text);

// Every string in the value (nested ones too) scrubbed in place; keys, numbers and the
// shape stay. The walk keeps its own list, so a deep value costs no stack.
void scrub_json(Json& value);
void scrub_json(SortedJson& value);

}  // namespace tallow::telemetry
