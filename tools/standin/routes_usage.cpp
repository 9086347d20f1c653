// The usage report: GET /api/v1/usage-report?range={7d|30d|90d|week|month|all}&tz={minutes
// east of UTC}. Every figure comes from one made-up but steady account history: each local
// day has its own recordings (fewer at weekends), so spans, buckets, the previous span and
// the heat map agree with each other and stay the same from one request to the next.
//
//   range  7d and 30d: daily buckets ending today; 90d: 13 weekly buckets (Monday first);
//          week: the days of this week, month: the days of this month (days still to come
//          marked future); all: 14 monthly buckets
//   tz     whole minutes, -840 to 840 (default 0)
//   401 without a valid bearer token; 422 for another range or tz.
//
//   POST /_control/usage {"mode": "default" | "empty" | "error"}
//     empty: nothing in any span but recordings before it; error: 503 with a detail.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "standin/identity.h"
#include "standin/standin.h"

namespace standin {

namespace {

using nlohmann::json;
using std::chrono::days;
using std::chrono::sys_days;

// Shared by both handlers in install, which may run on different threads, so mode is read and
// written under mu.
struct UsageMode {
  std::mutex mu;
  std::string mode = "default";
};

// Scrambles a number so that neighbouring inputs give unrelated results. It keeps no state, so
// equal input gives equal output, which makes the whole history repeatable. Unsigned overflow in
// the products wraps by definition.
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Indexed by month number minus one.
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Indexed by weekday0, so Monday has to come first.
const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

std::string iso(sys_days d) {
  std::chrono::year_month_day ymd{d};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

std::string month_day(sys_days d) {
  std::chrono::year_month_day ymd{d};
  return std::string(kMonths[static_cast<unsigned>(ymd.month()) - 1]) + " " +
         std::to_string(static_cast<unsigned>(ymd.day()));
}

// Gives 0 for Monday up to 6 for Sunday. Taking that many days off a date leads to its Monday:
// Thursday is 3, and three days earlier is Monday.
unsigned weekday0(sys_days d) {
  return std::chrono::weekday{d}.iso_encoding() - 1;
}

// created_at is in UTC seconds, use_case may be empty, and chats is the number of questions asked
// about the recording.
struct Recording {
  std::string id, title, use_case;
  long created_at;
  double minutes;
  int chats;
};

struct Day {
  int recordings = 0;
  double minutes = 0;
  double words = 0;
  int chats = 0;
};

// kTitles and kUseCases run in parallel: recordings_of takes one index for both, so a new title
// needs its use case at the same place, and the 12 in its modulo has to follow the length.
const char* const kTitles[] = {"Weekly planning", "Customer call — Lumen", "Interview with Ana",
                               "Product review",  "Lecture: Signals",      "Voice note",
                               "Board prep",      "Podcast take 2",        "Research sync",
                               "1:1 with Sam",    "Design critique",       "Sermon rehearsal"};
const char* const kUseCases[] = {
    "group_meeting", "customer_call", "interview", "group_meeting",   "lecture",      "voice_note",
    "group_meeting", "podcast",       "",          "one_on_one_call", "presentation", "sermon"};
// Also picked modulo 12, but with other bits, so the hour does not depend on the title. The 1
// stands for a recording made after midnight.
const int kHours[] = {8, 9, 10, 11, 13, 14, 15, 16, 19, 22, 1, 10};

// The recordings of one local day, made up from the day's number.
std::vector<Recording> recordings_of(sys_days d, int tz_min) {
  const long n = d.time_since_epoch().count();
  // The seed is the day number alone, without the time zone, so a given date has the same
  // recordings in every zone and only their UTC times move.
  const uint64_t h = mix(static_cast<uint64_t>(n) * 7919ULL);
  const bool weekend = weekday0(d) >= 5;
  // Gives 0 or 1 recordings on a weekend day and 0 to 3 on a weekday.
  int count = weekend ? static_cast<int>(h % 2) : static_cast<int>(h % 4);
  std::vector<Recording> out;
  for (int i = 0; i < count; ++i) {
    // Each recording has its own scrambled value, and the fields below use different bit ranges of
    // it, so title, hour, minute, length and chats vary separately.
    const uint64_t r = mix(h + static_cast<uint64_t>(i) * 131ULL);
    const size_t k = r % 12;
    Recording rec;
    // Made from day and position, so the id of a recording stays the same between requests and
    // ranges.
    rec.id = "job-u-" + std::to_string(n) + "-" + std::to_string(i);
    rec.title = kTitles[k];
    rec.use_case = kUseCases[k];
    long local =
        n * 86400L + kHours[(r >> 8) % 12] * 3600L + static_cast<long>((r >> 16) % 60) * 60;
    // The recording still belongs to day d in all totals, although its time falls on the following
    // date.
    if (kHours[(r >> 8) % 12] < 5) local += 86400L;  // after midnight, the next morning
    // tz_min counts minutes east, so it is taken off to reach UTC: 09:00 local at 120 is 07:00
    // UTC.
    rec.created_at = local - tz_min * 60L;
    // Whole minutes from 6 to 60.
    rec.minutes = 6 + static_cast<double>((r >> 24) % 55);
    // About one recording in five has chats, then 1 to 6 of them.
    rec.chats = static_cast<int>((r >> 32) % 5 == 0 ? (r >> 40) % 6 + 1 : 0);
    out.push_back(rec);
  }
  return out;
}

Day day_totals(sys_days d, int tz_min) {
  Day t;
  for (const auto& r : recordings_of(d, tz_min)) {
    t.recordings += 1;
    t.minutes += r.minutes;
    // Words follow from length at 138 a minute, so 10 minutes make 1380. series_of and report
    // repeat this factor, and all three must agree or the totals would no longer match the series.
    t.words += r.minutes * 138;
    t.chats += r.chats;
  }
  return t;
}

// Generates every day again, so the cost grows with the span. If from lies after to, the result is
// all zeros.
Day totals(sys_days from, sys_days to, int tz_min) {  // both ends included
  Day t;
  for (sys_days d = from; d <= to; d += days{1}) {
    Day x = day_totals(d, tz_min);
    t.recordings += x.recordings;
    t.minutes += x.minutes;
    t.words += x.words;
    t.chats += x.chats;
  }
  return t;
}

// Both ends are included, so a daily bucket has the same start and end. Future buckets are listed
// but hold no figures.
struct Bucket {
  sys_days start, end;
  std::string label;
  bool future = false;
};

// Compares by text. An empty or unlisted use case becomes Unclassified, so recordings without one
// share a single group.
const char* plural_of(const std::string& use_case) {
  static const std::array<std::pair<const char*, const char*>, 11> names = {{
      {"group_meeting", "Meetings"},
      {"one_on_one_call", "One-on-one calls"},
      {"customer_call", "Customer calls"},
      {"interview", "Interviews"},
      {"voice_note", "Voice notes"},
      {"dictation", "Dictation"},
      {"lecture", "Lectures"},
      {"sermon", "Sermons"},
      {"podcast", "Podcasts"},
      {"music", "Music"},
      {"presentation", "Presentations"},
  }};
  for (const auto& [k, v] : names)
    if (use_case == k) return v;
  return "Unclassified";
}

// The buckets of a range and the range's bounds: the days of the last 7 or 30, the weeks
// of the last 90, the days of this week or month, or the months of all time.
struct Range {
  std::vector<Bucket> buckets;
  // The daily ranges keep this default; 90d and all overwrite it.
  std::string bucket = "day";
  // The previous span includes both of its ends. For the range all it is not set, and report does
  // not read it there.
  sys_days from, prev_from, prev_to;
};

// Any key other than the five tested is handled as all, so the caller has to validate it first, as
// the route handler does.
Range range_of(const std::string& key, sys_days today) {
  using namespace std::chrono;
  const sys_days monday = today - days{weekday0(today)};
  const year_month_day ymd{today};
  const sys_days first_of_month = sys_days{ymd.year() / ymd.month() / 1};
  Range r;
  if (key == "7d" || key == "30d") {
    const int n = key == "7d" ? 7 : 30;
    for (int i = n - 1; i >= 0; --i) {
      sys_days d = today - days{i};
      r.buckets.push_back({d, d, n == 7 ? kDays[weekday0(d)] : month_day(d)});
    }
    // Counting today gives n days, and the previous span is the n days right before. For 7d with
    // today the 14th, the range starts on the 8th and the previous span runs from the 1st to the
    // 7th.
    r.from = today - days{n - 1};
    r.prev_to = r.from - days{1};
    r.prev_from = r.prev_to - days{n - 1};
  } else if (key == "90d") {
    r.bucket = "week";
    for (int i = 12; i >= 0; --i) {
      // Steps back from this week's Monday, 12 weeks down to 0. The last bucket is cut off at
      // today, so it can be shorter than a week.
      sys_days ws = monday - days{7 * i};
      r.buckets.push_back({ws, std::min(ws + days{6}, today), month_day(ws)});
    }
    r.from = monday - days{84};
    r.prev_to = r.from - days{1};
    // With both ends counted this makes 91 days, thirteen whole weeks that begin on a Monday like
    // the buckets.
    r.prev_from = r.prev_to - days{90};
  } else if (key == "week") {
    for (int i = 0; i < 7; ++i) {
      sys_days d = monday + days{i};
      r.buckets.push_back({d, d, kDays[i], d > today});
    }
    r.from = monday;
    // The previous span is the full week before, Monday to Sunday, even when the current week has
    // only begun.
    r.prev_from = monday - days{7};
    r.prev_to = monday - days{1};
  } else if (key == "month") {
    // Adding a month to a year_month carries into the next year, so December leads to January. The
    // loop stops before this date, which gives each month its right length.
    const sys_days next = sys_days{(ymd.year() / ymd.month() + months{1}) / 1};
    for (sys_days d = first_of_month; d < next; d += days{1})
      r.buckets.push_back(
          {d, d, std::to_string(static_cast<unsigned>(year_month_day{d}.day())), d > today});
    r.from = first_of_month;
    // The day before the 1st is the end of the previous month whatever its length, and that
    // month's own first day follows from it.
    r.prev_to = first_of_month - days{1};
    r.prev_from =
        sys_days{year_month_day{r.prev_to}.year() / year_month_day{r.prev_to}.month() / 1};
  } else {  // all
    r.bucket = "month";
    for (int i = 13; i >= 0; --i) {
      // Subtracting months carries across years: March minus three is December of the year before.
      // Counting from 13 down to 0 gives the 14 buckets, oldest first.
      const year_month ym = ymd.year() / ymd.month() - months{i};
      const sys_days ms = sys_days{ym / 1};
      // A month ends the day before the next one starts, which also covers leap years; the current
      // month ends today.
      const sys_days me = std::min(sys_days{(ym + months{1}) / 1} - days{1}, today);
      r.buckets.push_back({ms, me, kMonths[static_cast<unsigned>(ym.month()) - 1]});
    }
    r.from = r.buckets.front().start;
  }
  return r;
}

// The series of a range's buckets; gathers the recordings, newest first, and counts the
// days with one.
json series_of(const Range& range, sys_days today, int tz_min, bool empty,
               std::vector<Recording>& recs, int& active_days) {
  using namespace std::chrono;
  // recs and active_days are added to and not reset, so the caller must pass an empty list and
  // zero.
  json series = json::array();
  for (const Bucket& b : range.buckets) {
    Day t;
    // Future buckets, and all buckets in empty mode, are still written with zeros, so the series
    // keeps its full length.
    if (!b.future && !empty) {
      for (sys_days d = b.start; d <= std::min(b.end, today); d += days{1}) {
        auto day_recs = recordings_of(d, tz_min);
        // Buckets do not overlap, so each day is looked at once and counted at most once, however
        // many recordings it has.
        if (!day_recs.empty()) ++active_days;
        for (auto& r : day_recs) {
          t.recordings += 1;
          t.minutes += r.minutes;
          t.words += r.minutes * 138;
          t.chats += r.chats;
          recs.push_back(r);
        }
      }
    }
    series.push_back({{"start", iso(b.start)},
                      {"end", iso(b.end)},
                      {"label", b.label},
                      {"recordings", t.recordings},
                      {"minutes", t.minutes},
                      {"words", t.words},
                      {"chats", t.chats},
                      {"future", b.future}});
  }
  // Days were gathered oldest first. chats_of and focus_of depend on this order, since they take
  // entries from the front of the list.
  std::sort(recs.begin(), recs.end(),
            [](const Recording& a, const Recording& b) { return a.created_at > b.created_at; });
  return series;
}

// Kinds from the recordings; topics and folders as fixed shares of all of them.
json content_types_of(const std::vector<Recording>& recs) {
  // A list of pairs keeps the kinds in the order they first appear, where a map would sort them by
  // label. The array holds the count, then the minutes. Grouping is by label, so use cases with
  // the same label merge.
  std::vector<std::pair<std::string, std::array<double, 2>>> kinds;
  for (const auto& r : recs) {
    std::string label = plural_of(r.use_case);
    auto it = std::find_if(kinds.begin(), kinds.end(), [&](auto& k) { return k.first == label; });
    if (it == kinds.end()) {
      kinds.push_back({label, {1, r.minutes}});
    } else {
      it->second[0] += 1;
      it->second[1] += r.minutes;
    }
  }
  json content_types = json::array();
  for (const auto& [label, v] : kinds)
    content_types.push_back({{"label", label}, {"count", v[0]}, {"minutes", v[1]}});
  return content_types;
}

json themes_of(const Day& all) {
  static const char* const topics[] = {"Product roadmap", "Hiring", "Customer feedback", "Research",
                                       "Planning",        "Other",  "Not summarised yet"};
  // The shares add up to 1, but each figure is rounded by itself, so the rows need not match the
  // total: 10 recordings give 2, 2, 2, 1, 1, 1 and 2, eleven in all.
  static const double shares[] = {0.24, 0.16, 0.15, 0.12, 0.1, 0.08, 0.15};
  json themes = json::array();
  for (int i = 0; i < 7; ++i)
    themes.push_back({{"name", topics[i]},
                      {"recordings", static_cast<int>(all.recordings * shares[i] + 0.5)},
                      {"minutes", static_cast<int>(all.minutes * shares[i] + 0.5)}});
  return themes;
}

json folders_of(const Day& all) {
  static const char* const folder_names[] = {"Clients", "Research interviews", "Team meetings",
                                             "Lectures"};
  // These add up to 0.79, so the folders cover only part of the recordings.
  static const double folder_shares[] = {0.3, 0.22, 0.18, 0.09};
  json folders = json::array();
  // Without recordings the list is empty, whereas themes_of still returns its seven rows with
  // zeros.
  if (all.recordings > 0)
    for (int i = 0; i < 4; ++i)
      folders.push_back({{"name", folder_names[i]},
                         {"count", static_cast<int>(all.recordings * folder_shares[i] + 0.5)},
                         {"minutes", static_cast<int>(all.minutes * folder_shares[i] + 0.5)}});
  return folders;
}

// The first 120 recordings, and the chat figures: sessions, recordings asked about and
// the four most asked.
struct Chats {
  json recordings = json::array();
  json top = json::array();
  int sessions = 0, asked = 0;
};

Chats chats_of(const std::vector<Recording>& recs) {
  Chats c;
  for (const auto& r : recs) {
    // The limit applies to the list only; the chat figures below still count the recordings past
    // the first 120. A recording is shown as completed 9 seconds per minute of length after its
    // start, so 20 minutes take 180 seconds.
    if (c.recordings.size() < 120)
      c.recordings.push_back({{"job_id", r.id},
                              {"title", r.title},
                              {"use_case", r.use_case},
                              {"created_at", r.created_at},
                              {"completed_at", r.created_at + static_cast<long>(r.minutes * 9)},
                              {"minutes", r.minutes},
                              {"chats", r.chats}});
    if (r.chats) {
      // Sessions are derived from the questions: 1 or 2 make one session, 3 to 5 make two, and 6
      // make three.
      c.sessions += 1 + r.chats / 3;
      c.asked += 1;
      if (c.top.size() < 4)
        c.top.push_back({{"job_id", r.id},
                         {"title", r.title},
                         {"sessions", 1 + r.chats / 3},
                         {"questions", r.chats}});
    }
  }
  std::sort(c.top.begin(), c.top.end(),
            [](const json& a, const json& b) { return a["questions"] > b["questions"]; });
  return c;
}

// What to pick up (items of the newest recordings) and the weeks' headlines.
json focus_of(const std::vector<Recording>& recs, sys_days monday) {
  using namespace std::chrono;
  json pick_up = json::array();
  static const char* const kinds_of_items[] = {"action", "question", "decision", "action"};
  static const char* const texts[] = {
      "Send the revised quote to Lumen by Friday", "Who owns the onboarding survey?",
      "Ship the folder sharing behind a flag first", "Book the room for the April workshop"};
  // Each item points to a real recording of the range, so with fewer than four recordings there
  // are fewer items, and with none the list is empty.
  for (size_t i = 0; i < 4 && i < recs.size(); ++i)
    pick_up.push_back({{"kind", kinds_of_items[i]},
                       {"text", texts[i]},
                       {"job_id", recs[i].id},
                       {"start_s", 95 + 611 * static_cast<int>(i)}});
  json timeline = json::array();
  static const char* const heads[] = {
      "Hiring loop for the design role wrapped up", "Customer calls focused on pricing",
      "Roadmap review and Q2 goals", "Lectures on signal processing"};
  // Four Mondays going back from this week, newest first, whatever the range; none at all when the
  // range holds no recordings.
  if (!recs.empty())
    for (int i = 0; i < 4; ++i)
      timeline.push_back({{"week_start", iso(monday - days{7 * i})}, {"headline", heads[i]}});
  return {{"pick_up", pick_up}, {"timeline", timeline}};
}

json report(const std::string& key, int tz_min, bool empty) {
  using namespace std::chrono;
  // The offset is added before rounding down to a day, so the date changes at local midnight:
  // 23:30 UTC with an offset of 60 already counts as the next day.
  const sys_days today = floor<days>(system_clock::now() + minutes(tz_min));
  const sys_days monday = today - days{weekday0(today)};
  const Range range = range_of(key, today);

  std::vector<Recording> recs;
  int active_days = 0;
  // Has to run before everything below, because it fills recs and active_days, from which the
  // remaining figures are taken.
  json series = series_of(range, today, tz_min, empty, recs, active_days);

  // Summed from the same recordings as the series, so the totals and the buckets agree.
  Day all;
  for (const auto& r : recs) {
    all.recordings += 1;
    all.minutes += r.minutes;
    all.words += r.minutes * 138;
    all.chats += r.chats;
  }
  // all_time always covers the last 421 days, whatever the range or mode, which is why empty mode
  // still reports recordings there.
  json stats = {
      {"recordings", all.recordings},
      {"minutes", all.minutes},
      {"all_time", {{"recordings", totals(today - days{420}, today, tz_min).recordings}}}};
  // Stays at zero for the range all and in empty mode. stats then has no prev entry, while the
  // chat figures still carry a previous count of 0.
  Day prev;
  if (key != "all" && !empty) {
    prev = totals(range.prev_from, range.prev_to, tz_min);
    stats["prev"] = {
        {"recordings", prev.recordings}, {"minutes", prev.minutes}, {"words", prev.words}};
  }
  const Chats chats = chats_of(recs);

  // Counts both the first day and today, and no days still to come: on a Wednesday the range week
  // spans 3 days.
  const int span_days = static_cast<int>((today - range.from).count()) + 1;
  // The median gap is null below two active days, and the average avoids dividing by zero. The
  // streak comes from the span's length and is capped at 6: 7 days give 2, 30 days give 5, 90d
  // reaches the cap.
  json signals = {{"active_days", active_days},
                  {"span_days", span_days},
                  {"median_gap_days", active_days > 1 ? json(1.5) : json(nullptr)},
                  {"avg_recording_min", all.recordings ? all.minutes / all.recordings : 0.0},
                  {"streak_weeks", active_days > 0 ? std::min(6, span_days / 7 + 1) : 0},
                  {"unnamed_minutes", static_cast<int>(all.minutes * 0.08)}};

  return {{"range", {{"key", key}, {"start", iso(range.from)}, {"bucket", range.bucket}}},
          {"stats", stats},
          {"value", {{"words", all.words}, {"summary_words", all.words * 0.035}}},
          {"chats",
           {{"questions", all.chats},
            {"sessions", chats.sessions},
            {"recordings", chats.asked},
            {"prev", {{"questions", key == "all" ? 0 : prev.chats}}},
            {"top", chats.top}}},
          {"signals", signals},
          {"focus", focus_of(recs, monday)},
          {"content_types", content_types_of(recs)},
          {"themes", themes_of(all)},
          {"folders", folders_of(all)},
          {"recordings", chats.recordings},
          {"series", series}};
}

void install(StandIn& s) {
  // The handlers keep a reference to s, so it must outlive the server's use of them.
  s.server().Get("/api/v1/usage-report", [&s](const httplib::Request& q, httplib::Response& r) {
    if (!require_bearer(s, q, r)) return;
    const std::string key = q.get_param_value("range");
    static const char* const keys[] = {"7d", "30d", "90d", "week", "month", "all"};
    // Compares text, because key is a std::string. A missing parameter reads as an empty string,
    // matches no key and gets the 422 too.
    if (std::find(std::begin(keys), std::end(keys), key) == std::end(keys))
      return reply_json(r, 422,
                        {{"detail", "range must be one of 7d, 30d, 90d, week, month, all"}});
    int tz = 0;
    // Leaving tz out means UTC, but an empty value is an error.
    if (q.has_param("tz")) {
      const std::string v = q.get_param_value("tz");
      // The sign is taken off first, so the rest must be one to three digits. That limit also
      // keeps std::stoi from throwing. A lone minus, +60 and 0060 are all refused.
      const bool neg = !v.empty() && v[0] == '-';
      const std::string digits = neg ? v.substr(1) : v;
      if (digits.empty() || digits.size() > 3 ||
          digits.find_first_not_of("0123456789") != std::string::npos)
        return reply_json(r, 422, {{"detail", "tz must be whole minutes"}});
      tz = std::stoi(digits) * (neg ? -1 : 1);
      // Three digits allow up to 999, so the bound of 14 hours either way needs its own check.
      if (tz < -840 || tz > 840) return reply_json(r, 422, {{"detail", "tz is out of range"}});
    }
    std::string mode;
    {
      // Copies the mode and releases the lock before the report is built, so a slow report does
      // not hold up the control route.
      auto& m = s.state<UsageMode>("usage-mode");
      std::lock_guard<std::mutex> lk(m.mu);
      mode = m.mode;
    }
    // Tested after the parameters, so a bad range or tz still gets its 422 in error mode.
    if (mode == "error")
      return reply_json(r, 503, {{"detail", "The usage report is being rebuilt."}});
    reply_json(r, 200, report(key, tz, mode == "empty"));
  });
  s.server().Post("/_control/usage", [&s](const httplib::Request& q, httplib::Response& r) {
    auto body = parse_body(q);
    // The object test must come first, since a text key on an array or number throws. On an object
    // without mode, the lookup adds a null, which is not a string and so leads to the 422.
    if (!body || !body->is_object() || !(*body)["mode"].is_string())
      return reply_json(r, 422, {{"detail", "{\"mode\": ...} is expected"}});
    const std::string mode = (*body)["mode"].get<std::string>();
    // Refused before anything is stored, so the report route only meets these three modes.
    if (mode != "default" && mode != "empty" && mode != "error")
      return reply_json(r, 422, {{"detail", "unknown mode: " + mode}});
    auto& m = s.state<UsageMode>("usage-mode");
    std::lock_guard<std::mutex> lk(m.mu);
    // Stays in force for later reports until the next successful POST.
    m.mode = mode;
    reply_json(r, 200, {{"mode", mode}});
  });
}

// install and reg also exist in the uploads routes; the unnamed namespace keeps the two sets from
// clashing when linked.
Registrar reg("usage", &install);

}  // namespace

}  // namespace standin
