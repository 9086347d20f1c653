/*
 * Turns the listing's rows, each with the version of the file it was read from, into the index's
 * JSON text and back. The writer appends entries to one buffer and hands it to a sink whenever it
 * has grown long enough; the reader walks the same keys through field tables, building one entry
 * at a time. The two sides share no schema, so a key added, renamed or retyped on one must be
 * changed on the other too. Reading is all or nothing: one bad entry fails the whole index.
 */
#include "library/listing_index.h"

#include <charconv>
#include <limits>

#include "core/record_reader.h"
#include "core/strict_json.h"

namespace tallow {

using sjson::Field;
using sjson::Kind;
using sjson::OtherKeys;
using sjson::Reader;

namespace {

template <class Int>
void append_integer(std::string& out, Int v) {
  // The longest 64-bit values take 20 characters (18446744073709551615, or -9223372036854775808
  // with its sign), so 24 always suffice. `to_chars` writes no terminating null, hence the append
  // up to `r.ptr`.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// One member line of an entry: the indentation, the key, the value written by `value`.
template <class Write>
void member(std::string& out, const char* key, Write value, bool last = false) {
  out += "      \"";
  out += key;
  out += "\": ";
  // `value` must append exactly one JSON value to the same `out`, since the comma or line end
  // follows at once.
  value();
  out += last ? "\n" : ",\n";
}

// An absent text becomes `null` and an empty one `""`, so the two stay distinct in the index.
void append_optional(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    append_json_string(out, *s);
  } else {
    out += "null";
  }
}

// Gathers the version and the row apart, because `IndexedFile` holds its row as a pointer to
// const, which can't be filled field by field.
struct EntryRead {
  IndexedFile file;
  LocalTranscriptSummary row;
};

constexpr uint64_t kU64 = std::numeric_limits<uint64_t>::max();

void read_entry(Reader& r, IndexedFile& out) {
  static const Field<EntryRead> fields[] = {
      {"name", [](Reader& r, EntryRead& e) { e.file.name = sjson::read_text(r); }, true},
      {"dev",
       [](Reader& r, EntryRead& e) {
         e.file.stamp.dev = static_cast<dev_t>(sjson::read_unsigned(r, kU64, "u64"));
       },
       true},
      {"ino",
       [](Reader& r, EntryRead& e) {
         e.file.stamp.ino = static_cast<ino_t>(sjson::read_unsigned(r, kU64, "u64"));
       },
       true},
      {"size",
       [](Reader& r, EntryRead& e) { e.file.stamp.size = static_cast<off_t>(sjson::read_i64(r)); },
       true},
      {"mtime_ns", [](Reader& r, EntryRead& e) { e.file.stamp.mtime_ns = sjson::read_i64(r); },
       true},
      {"ctime_ns", [](Reader& r, EntryRead& e) { e.file.stamp.ctime_ns = sjson::read_i64(r); },
       true},
      {"links",
       [](Reader& r, EntryRead& e) {
         e.file.stamp.links = static_cast<nlink_t>(sjson::read_unsigned(r, kU64, "u64"));
       },
       true},
      {"id", [](Reader& r, EntryRead& e) { e.row.id = sjson::read_text(r); }, true},
      {"title", [](Reader& r, EntryRead& e) { e.row.title = sjson::read_text(r); }, true},
      {"created_at", [](Reader& r, EntryRead& e) { e.row.created_at = sjson::read_i64(r); }, true},
      {"source_path", [](Reader& r, EntryRead& e) { e.row.source_path = sjson::read_opt_text(r); },
       true},
      {"source", [](Reader& r, EntryRead& e) { e.row.source = sjson::read_text(r); }, true},
      {"model_id", [](Reader& r, EntryRead& e) { e.row.model_id = sjson::read_opt_text(r); }, true},
      {"duration_seconds",
       [](Reader& r, EntryRead& e) { e.row.duration_seconds = sjson::read_f64(r); }, true},
      {"size_bytes",
       [](Reader& r, EntryRead& e) { e.row.size_bytes = sjson::read_unsigned(r, kU64, "u64"); },
       true},
      {"preview", [](Reader& r, EntryRead& e) { e.row.preview = sjson::read_text(r); }, true},
  };
  if (r.peek() != Kind::Object) r.invalid_type("an index entry");
  r.begin_object();
  EntryRead e;
  sjson::read_fields(r, e, fields, OtherKeys::SkipOnce);
  // Reached only once every field was read without a throw; the row is then frozen behind its
  // shared pointer.
  out = std::move(e.file);
  out.row = std::make_shared<const LocalTranscriptSummary>(std::move(e.row));
}

struct IndexRead {
  std::vector<IndexedFile>& files;
  bool versioned = false;
};

}  // namespace

// Times are folded into one nanosecond count: 2 s and 5 ns give 2'000'000'005. The braces fill
// `FileStamp` by position, so their order must follow its members.
FileStamp stamp_of(const struct stat& st) {
  return {st.st_dev,
          st.st_ino,
          st.st_size,
          int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
          int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec,
          st.st_nlink};
}

Status write_listing_index(const std::vector<IndexedFile>& files,
                           const std::function<Status(std::string_view)>& sink) {
  constexpr size_t kPiece = 256 << 10;
  std::string out;
  // A piece is handed over only after a whole entry, so it can pass `kPiece` by that entry's
  // length; the extra 4096 bytes absorb this without growing the buffer unless the entry is
  // longer.
  out.reserve(kPiece + 4096);
  out += "{\n  \"version\": 1,\n  \"files\": [";
  bool first = true;
  for (const auto& f : files) {
    // Skipped before `first` is touched, so a file without a row leaves no stray comma even at the
    // head of the list.
    if (!f.row) continue;
    const LocalTranscriptSummary& s = *f.row;
    out += first ? "\n    {\n" : ",\n    {\n";
    first = false;
    member(out, "name", [&] { append_json_string(out, f.name); });
    member(out, "dev", [&] { append_integer(out, static_cast<uint64_t>(f.stamp.dev)); });
    member(out, "ino", [&] { append_integer(out, static_cast<uint64_t>(f.stamp.ino)); });
    member(out, "size", [&] { append_integer(out, static_cast<int64_t>(f.stamp.size)); });
    member(out, "mtime_ns", [&] { append_integer(out, f.stamp.mtime_ns); });
    member(out, "ctime_ns", [&] { append_integer(out, f.stamp.ctime_ns); });
    member(out, "links", [&] { append_integer(out, static_cast<uint64_t>(f.stamp.links)); });
    member(out, "id", [&] { append_json_string(out, s.id); });
    member(out, "title", [&] { append_json_string(out, s.title); });
    member(out, "created_at", [&] { append_integer(out, s.created_at); });
    member(out, "source_path", [&] { append_optional(out, s.source_path); });
    member(out, "source", [&] { append_json_string(out, s.source); });
    member(out, "model_id", [&] { append_optional(out, s.model_id); });
    member(out, "duration_seconds", [&] { append_json_number(out, s.duration_seconds); });
    member(out, "size_bytes", [&] { append_integer(out, s.size_bytes); });
    member(
        out, "preview", [&] { append_json_string(out, s.preview); }, true);
    // No line end here: the next entry puts its comma right after the brace, or the closing text
    // starts the new line.
    out += "    }";
    if (out.size() >= kPiece) {
      if (Status st = sink(out); !st) return st;
      // The view given to the sink points into this buffer, so a sink must use or copy the piece
      // before it returns.
      out.clear();
    }
  }
  // With no entry written, `first` is still true and the array closes as `[]`.
  out += first ? "]\n}" : "\n  ]\n}";
  return sink(out);
}

std::string write_listing_index(const std::vector<IndexedFile>& files) {
  std::string text;
  (void)write_listing_index(files, [&](std::string_view piece) -> Status {
    text += piece;
    return {};
  });
  return text;
}

Result<std::vector<IndexedFile>> read_listing_index(std::string_view bytes) {
  static const Field<IndexRead> fields[] = {
      {"version",
       [](Reader& r, IndexRead& x) {
         // Marked before the number is read, so the error points at the version itself and not
         // past it.
         size_t at = r.mark();
         uint64_t v = sjson::read_unsigned(r, kU64, "u64");
         if (v != 1) r.fail_at("unknown index version " + std::to_string(v), at);
         x.versioned = true;
       },
       true},
      {"files",
       [](Reader& r, IndexRead& x) {
         if (r.peek() != Kind::Array) r.invalid_type("a sequence");
         r.begin_array();
         while (r.next_element()) {
           // The entry is filled in place; if reading it throws, the half-filled element goes away
           // with the whole vector.
           x.files.emplace_back();
           read_entry(r, x.files.back());
         }
       },
       true},
  };
  std::vector<IndexedFile> files;
  try {
    Reader r(bytes);
    if (r.peek() != Kind::Object) r.invalid_type("the listing index");
    r.begin_object();
    IndexRead x{files};
    sjson::read_fields(r, x, fields, OtherKeys::SkipOnce);
    r.finish();
  } catch (const sjson::ReadFailure& f) {
    // Entries read before the failure are dropped, and the caller gets only the error.
    return err(f.error().text());
  }
  return files;
}

}  // namespace tallow
