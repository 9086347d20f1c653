#include "exports/exports.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "core/atomic_file.h"
#include "core/text_util.h"

namespace tallow {

namespace {

// ---- files -----------------------------------------------------------------------------

// A pipe or socket where the user chose to save (or behind the link there): writing
// would wait for a reader that may never come, so it is refused before anything opens it.
bool is_pipe_or_socket(const std::string& path) {
  struct stat st {};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

constexpr const char* kNotAFile = "not a regular file or device";

// Exports write where the user chose: through a link, over a device (without blocking),
// in a folder that only lets us rewrite the file; a replaced file keeps its mode.
Status write_export(const std::string& path, std::string_view bytes, FileError& cause) {
  AtomicWriteOptions options;
  options.keep_mode = true;
  options.follow_link = true;
  options.in_place_fallback = true;
  options.cause = &cause;
  return write_file_atomic(path, bytes, options);
}

// ---- text -------------------------------------------------------------------------------

// Decodes the code point at s[i] (valid UTF-8 assumed; a stray byte counts as itself).
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  char32_t cp = 0;
  unsigned char c = static_cast<unsigned char>(s[i]);
  len = c < 0xF8 ? decode_utf8_at(s, i, cp) : 0;
  if (len == 0) {
    len = 1;
    return c;
  }
  return cp;
}

// Run text as XML character data: line feeds and carriage returns go, markup characters
// become entity references, and characters XML 1.0 does not allow (controls other than
// the tab, U+FFFE, U+FFFF, invalid bytes) are left out.
void append_run_text(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&apos;";
          break;
        default:
          if (c >= 0x20 || c == '\t') out.push_back(static_cast<char>(c));
      }
      continue;
    }
    size_t len = 0;
    char32_t cp = decode_at(text, i, len);
    bool keep = len > 1 && cp != 0xFFFE && cp != 0xFFFF;
    if (keep) out.append(text.substr(i, len));
    i += len;
  }
}

// ---- the document -----------------------------------------------------------------------

constexpr const char* kXmlDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr const char* kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* kRelNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// One paragraph of one run: `style` its paragraph style (or none), `run` the run's
// properties. A paragraph whose text starts right-to-left (Arabic, Hebrew) is laid out
// right to left (w:bidi) and its run read so (w:rtl), as a reader would from its text.
void append_paragraph(std::string& out, const char* style, const char* run, std::string_view text) {
  const bool rtl = starts_right_to_left(text);
  out += "<w:p>";
  if (*style || rtl) {
    out += "<w:pPr>";
    if (*style) {
      out += "<w:pStyle w:val=\"";
      out += style;
      out += "\"/>";
    }
    if (rtl) out += "<w:bidi/>";
    out += "</w:pPr>";
  }
  out += "<w:r>";
  if (*run || rtl) {
    out += "<w:rPr>";
    out += run;
    if (rtl) out += "<w:rtl/>";
    out += "</w:rPr>";
  }
  out += "<w:t xml:space=\"preserve\">";
  append_run_text(out, text);
  out += "</w:t></w:r></w:p>\n";
}

std::string document_xml(const ExportTranscript& t) {
  std::string out;
  out.reserve(256 + t.title.size() + t.segments.size() * 200);
  out += kXmlDecl;
  out += "<w:document xmlns:w=\"";
  out += kWordNs;
  out += "\" xmlns:r=\"";
  out += kRelNs;
  out += "\">\n<w:body>\n";
  append_paragraph(out, "", "<w:b/><w:bCs/><w:sz w:val=\"36\"/><w:szCs w:val=\"36\"/>", t.title);
  for (const SpeakerTurn& turn : build_speaker_turns(t.segments)) {
    append_paragraph(out, "Heading2", "<w:b/><w:bCs/>",
                     turn.speaker + "    [" + turn_time_label(turn.start) + "]");
    append_paragraph(out, "", "", turn.text);
  }
  out +=
      "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
      "<w:pgMar w:top=\"1985\" w:right=\"1701\" w:bottom=\"1701\" w:left=\"1701\" w:header=\"851\" "
      "w:footer=\"992\" w:gutter=\"0\"/></w:sectPr>\n"
      "</w:body>\n</w:document>\n";
  return out;
}

std::string content_types_xml() {
  return std::string(kXmlDecl) +
         "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">\n"
         "<Default Extension=\"rels\" "
         "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>\n"
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>\n"
         "<Override PartName=\"/word/document.xml\" "
         "ContentType=\"application/"
         "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>\n"
         "<Override PartName=\"/word/styles.xml\" "
         "ContentType=\"application/"
         "vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>\n"
         "</Types>\n";
}

std::string package_rels_xml() {
  return std::string(kXmlDecl) +
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
         "<Relationship Id=\"rId1\" "
         "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
         "officeDocument\" "
         "Target=\"word/document.xml\"/>\n"
         "</Relationships>\n";
}

std::string document_rels_xml() {
  return std::string(kXmlDecl) +
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
         "<Relationship Id=\"rId1\" "
         "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
         "Target=\"styles.xml\"/>\n"
         "</Relationships>\n";
}

// Document defaults and the Normal style only; headings refer to a style id that the
// reading application supplies.
std::string styles_xml() {
  return std::string(kXmlDecl) + "<w:styles xmlns:w=\"" + kWordNs +
         "\">\n"
         "<w:docDefaults>"
         "<w:rPrDefault><w:rPr><w:rFonts w:ascii=\"Calibri\" w:eastAsia=\"Calibri\" "
         "w:hAnsi=\"Calibri\" "
         "w:cs=\"Calibri\"/><w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/><w:lang "
         "w:val=\"en-US\"/></w:rPr>"
         "</w:rPrDefault>"
         "<w:pPrDefault><w:pPr><w:spacing w:after=\"160\" w:line=\"259\" "
         "w:lineRule=\"auto\"/></w:pPr>"
         "</w:pPrDefault>"
         "</w:docDefaults>\n"
         "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name "
         "w:val=\"Normal\"/>"
         "<w:qFormat/></w:style>\n"
         "</w:styles>\n";
}

// ---- packaging --------------------------------------------------------------------------

std::string zip_error_text(zip_error_t* ze) {
  std::string text = zip_error_strerror(ze);
  return text;
}

// Packs the parts as a ZIP archive in memory (deflated, fixed timestamps).
Result<std::string> pack_zip(const std::vector<std::pair<std::string, std::string>>& parts) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &ze);
  if (!src) {
    std::string text = zip_error_text(&ze);
    zip_error_fini(&ze);
    return err(text);
  }
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &ze);
  if (!za) {
    std::string text = zip_error_text(&ze);
    zip_source_free(src);
    zip_error_fini(&ze);
    return err(text);
  }
  zip_error_fini(&ze);
  zip_source_keep(src);  // the archive's bytes outlive the archive handle

  auto fail_open = [&](const std::string& text) -> Result<std::string> {
    zip_discard(za);
    zip_source_free(src);
    return err(text);
  };
  for (const auto& [name, bytes] : parts) {
    zip_source_t* part = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
    if (!part) return fail_open(zip_strerror(za));
    zip_int64_t index = zip_file_add(za, name.c_str(), part, ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(part);
      return fail_open(zip_strerror(za));
    }
    auto i = static_cast<zip_uint64_t>(index);
    // 1980-01-01 00:00 in MS-DOS time: the same transcript always packs to the same bytes.
    if (zip_file_set_dostime(za, i, 0, (0 << 9) | (1 << 5) | 1, 0) != 0 ||
        zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 6) != 0)
      return fail_open(zip_strerror(za));
  }
  if (zip_close(za) != 0) {
    std::string text = zip_strerror(za);
    zip_discard(za);
    zip_source_free(src);
    return err(text);
  }

  std::string out;
  auto fail_read = [&]() -> Result<std::string> {
    std::string text = zip_error_strerror(zip_source_error(src));
    zip_source_free(src);
    return err(text);
  };
  if (zip_source_open(src) != 0) return fail_read();
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(src, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
    zip_source_close(src);
    return fail_read();
  }
  out.resize(static_cast<size_t>(st.size));
  zip_int64_t n = zip_source_read(src, out.data(), st.size);
  zip_source_close(src);
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) return fail_read();
  zip_source_free(src);
  return out;
}

}  // namespace

// ---- public -----------------------------------------------------------------------------

Status write_text_export(const std::string& path, std::string_view contents) {
  if (is_pipe_or_socket(path)) return err("write " + quote_input(path) + ": " + kNotAFile);
  FileError cause;
  if (!write_export(path, contents, cause))
    return err("write " + quote_input(path) + ": " + os_error_text(cause.code));
  return {};
}

std::vector<SpeakerTurn> build_speaker_turns(const std::vector<ExportSegment>& segments) {
  std::vector<SpeakerTurn> turns;
  for (const ExportSegment& seg : segments) {
    std::string text(trim_unicode_whitespace(seg.text));
    if (text.empty()) continue;
    if (!turns.empty() && turns.back().speaker == seg.speaker) {
      turns.back().text += ' ';
      turns.back().text += text;
    } else {
      turns.push_back(SpeakerTurn{seg.speaker, seg.start, std::move(text)});
    }
  }
  return turns;
}

std::string turn_time_label(double start) {
  double s = std::isnan(start) || start < 0 ? 0.0 : std::trunc(start);
  // Beyond the 64-bit range (only from absurd inputs) the count saturates.
  uint64_t t = s >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(s);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02llu:%02llu", static_cast<unsigned long long>(t / 60),
                static_cast<unsigned long long>(t % 60));
  return buf;
}

std::vector<std::pair<std::string, std::string>> docx_parts(const ExportTranscript& transcript) {
  return {
      {"[Content_Types].xml", content_types_xml()},
      {"_rels/.rels", package_rels_xml()},
      {"word/document.xml", document_xml(transcript)},
      {"word/_rels/document.xml.rels", document_rels_xml()},
      {"word/styles.xml", styles_xml()},
  };
}

Status write_transcript_docx(const std::string& path, const ExportTranscript& transcript) {
  if (is_pipe_or_socket(path)) return err("create " + quote_input(path) + ": " + kNotAFile);
  auto bytes = pack_zip(docx_parts(transcript));
  if (!bytes) return err("pack docx: " + bytes.error());
  FileError cause;
  if (!write_export(path, *bytes, cause)) {
    if (!cause.while_writing)
      return err("create " + quote_input(path) + ": " + os_error_text(cause.code));
    return err("pack docx: " + os_error_text(cause.code));
  }
  return {};
}

}  // namespace tallow
