// The query of the stand-in's job list (GET /jobs) as the service answers it:
//
//   status   keep only the jobs in this state ("done", "processing", "failed", ...)
//   sort     "completed" or "created": order by completed_at or created_at (a job without
//            the field sorts last); any other value keeps the store's order
//   dir      "asc" or "desc" (the default) for the sort
//   offset   whole number of matching jobs to skip (default 0)
//   limit    whole number of jobs to answer (checked by the route, default 20)
//
// Answers {"jobs", "limit", "offset", "total"}; total counts every match before paging.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace standin {

// A whole number of at most 10 digits, or nullopt.
inline std::optional<size_t> whole_number(const std::string& v) {
  if (v.empty() || v.size() > 10) return std::nullopt;
  for (char c : v)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  return static_cast<size_t>(std::stoull(v));
}

// The page of `rows` for the request's query, or nullopt when `offset` is not a whole
// number (the route answers 422 then). Only the page's rows are copied: a large account
// costs a request no more than a few pointers per job.
inline std::optional<nlohmann::json> query_jobs(std::vector<const nlohmann::json*> rows,
                                                const httplib::Request& q, size_t limit) {
  size_t offset = 0;
  if (q.has_param("offset")) {
    auto o = whole_number(q.get_param_value("offset"));
    if (!o) return std::nullopt;
    offset = *o;
  }
  if (q.has_param("status")) {
    const std::string want = q.get_param_value("status");
    std::erase_if(rows, [&](const nlohmann::json* j) {
      auto it = j->find("status");
      return it == j->end() || !it->is_string() || *it != want;
    });
  }
  const std::string sort = q.has_param("sort") ? q.get_param_value("sort") : "";
  if (sort == "completed" || sort == "created") {
    const std::string key = sort + "_at";
    const bool asc = q.get_param_value("dir") == "asc";
    auto when = [&](const nlohmann::json* j) -> std::optional<double> {
      auto it = j->find(key);
      if (it != j->end() && it->is_number()) return it->get<double>();
      return std::nullopt;
    };
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const nlohmann::json* a, const nlohmann::json* b) {
                       auto x = when(a), y = when(b);
                       if (!x || !y) return x.has_value() && !y.has_value();
                       return asc ? *x < *y : *x > *y;
                     });
  }
  const size_t total = rows.size();
  nlohmann::json page = nlohmann::json::array();
  for (size_t i = offset; i < rows.size() && page.size() < limit; ++i) page.push_back(*rows[i]);
  return nlohmann::json{{"jobs", page}, {"limit", limit}, {"offset", offset}, {"total", total}};
}

}  // namespace standin
