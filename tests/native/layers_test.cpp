// The layer order of src/, checked on every file: each folder stands on a level, lowest
// first, and a file includes ("folder/file.h", or <folder/file.h> since src/ is a public
// include folder) only its own folder and folders on lower levels. Folders on one level never
// include each other. Since every include goes strictly down, the folders cannot include each other
// in a cycle. A new folder must be given its level here (and in docs/architecture.md, which shows
// the same order) before the test passes; an upward call goes through an injected callback or an
// event.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Layer {
  const char* folder;
  int level;
};

// The one order, lowest first. src/platform/web_process (the web-process module) is part
// of platform.
constexpr Layer kLayers[] = {
    {"core", 0},          //
    {"config", 1},        // deployment settings, data folders
    {"settings", 2},      //
    {"cloud", 3},         //
    {"library", 4},       //
    {"exports", 4},       //
    {"telemetry", 4},     //
    {"update", 4},        //
    {"recorder", 4},      //
    {"integrations", 5},  //
    {"watch", 6},         //
    {"shell", 7},         //
    {"platform", 8},      //
};

std::optional<int> level_of(const std::string& folder) {
  for (const Layer& l : kLayers)
    if (folder == l.folder) return l.level;
  return std::nullopt;
}

// The order as one line: "core < config < ... < library = exports = ... < platform".
std::string order_line() {
  std::string out;
  int last = -1;
  for (const Layer& l : kLayers) {
    if (last >= 0) out += l.level == last ? " = " : " < ";
    out += l.folder;
    last = l.level;
  }
  return out;
}

struct Include {
  std::string name;
  bool angle = false;  // <folder/file.h>
};

// The include in `line` ("folder/file.h" or <folder/file.h>), else nothing.
std::optional<Include> include_in(const std::string& line) {
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos || line[i] != '#') return std::nullopt;
  i = line.find_first_not_of(" \t", i + 1);
  if (i == std::string::npos || line.compare(i, 7, "include") != 0) return std::nullopt;
  i = line.find_first_not_of(" \t", i + 7);
  if (i == std::string::npos || (line[i] != '"' && line[i] != '<')) return std::nullopt;
  const bool angle = line[i] == '<';
  size_t end = line.find(angle ? '>' : '"', i + 1);
  if (end == std::string::npos) return std::nullopt;
  return Include{line.substr(i + 1, end - i - 1), angle};
}

// The includes of one file that break the order, each as "src/{file}:{line}: ..." naming
// both folders. `file` is the path below src/ ("cloud/api.cpp"); its first component is
// its folder.
std::vector<std::string> violations(const std::string& file, const std::string& text) {
  std::vector<std::string> out;
  const std::string folder = file.substr(0, file.find('/'));
  const std::optional<int> own = level_of(folder);
  std::istringstream in(text);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    const std::optional<Include> include = include_in(line);
    if (!include || include->name.find('/') == std::string::npos) continue;
    const std::string* header = &include->name;
    const std::string target = header->substr(0, header->find('/'));
    if (target == folder) continue;
    // <sys/stat.h>, <gtk/gtk.h>: the system's, unless the folder is one of src/.
    if (include->angle && !level_of(target)) continue;
    const std::string where = "src/" + file + ":" + std::to_string(n) + ": ";
    const std::optional<int> theirs = level_of(target);
    if (!own) {
      out.push_back(where + "folder " + folder + " has no level in the layer table");
    } else if (!theirs) {
      out.push_back(where + folder + " includes " + *header + ": " + target +
                    " has no level in the layer table");
    } else if (*theirs >= *own) {
      out.push_back(where + folder + " includes " + *header + ", but " + target + " is " +
                    (*theirs == *own ? "on its level" : "above it") + " (" + order_line() + ")");
    }
  }
  return out;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const fs::path& src_dir() {
  static const fs::path p = fs::path(TALLOWMERE_SOURCE_DIR) / "src";
  return p;
}

TEST(Layers, TheCheckerFindsIncludesAgainstTheOrder) {
  struct Case {
    const char* file;
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"cloud/a.cpp", "#include \"core/result.h\"\n#include \"config/deployment.h\"\n", {}},
      {"cloud/a.cpp",
       "#include \"cloud/api.h\"\n#include <sys/stat.h>\n#include <nlohmann/json.hpp>\n"
       "#include <core/result.h>\n// #include \"shell/x.h\"\n",
       {}},
      // src/ is a public include folder: an angle include of one of its folders is read
      // as a quoted one.
      {"library/e.cpp",
       "#include <gtest/gtest.h>\n#include <watch/watcher.h>\n",
       {"src/library/e.cpp:2: library includes watch/watcher.h, but watch is above it (" +
        order_line() + ")"}},
      {"platform/web_process/m.cpp", "#include \"shell/bridge.h\"\n", {}},
      {"cloud/a.cpp",
       "#include \"core/json.h\"\n  #  include \"shell/tray_menu.h\"\n",
       {"src/cloud/a.cpp:2: cloud includes shell/tray_menu.h, but shell is above it (" +
        order_line() + ")"}},
      {"library/b.h",
       "#include \"update/update.h\"\n",
       {"src/library/b.h:1: library includes update/update.h, but update is on its level (" +
        order_line() + ")"}},
      {"core/c.cpp",
       "#include \"nowhere/x.h\"\n",
       {"src/core/c.cpp:1: core includes nowhere/x.h: nowhere has no level in the layer table"}},
      {"newfolder/d.cpp",
       "#include \"core/json.h\"\n",
       {"src/newfolder/d.cpp:1: folder newfolder has no level in the layer table"}},
  };
  for (const auto& c : cases) EXPECT_EQ(violations(c.file, c.text), c.want) << c.file << c.text;
}

TEST(Layers, EveryFolderOfSrcHasALevel) {
  ASSERT_TRUE(fs::is_directory(src_dir())) << src_dir();
  std::set<std::string> folders;
  for (const auto& e : fs::directory_iterator(src_dir()))
    if (e.is_directory()) folders.insert(e.path().filename().string());
  for (const auto& f : folders)
    EXPECT_TRUE(level_of(f).has_value()) << "src/" << f << " has no level in the layer table";
  for (const Layer& l : kLayers)
    EXPECT_TRUE(folders.count(l.folder))
        << "the layer table names src/" << l.folder << ", which does not exist";
}

TEST(Layers, EveryIncludeGoesDown) {
  size_t files = 0;
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(src_dir())) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), src_dir()).generic_string();
    if (rel.find('/') == std::string::npos) continue;  // no file lies in src/ itself
    ++files;
    for (auto& v : violations(rel, read_text(e.path()))) found.push_back(std::move(v));
  }
  EXPECT_GT(files, 100u) << "the files of " << src_dir();
  for (const auto& v : found) ADD_FAILURE() << v;
}

TEST(Layers, ArchitectureDocShowsTheSameOrder) {
  const fs::path doc = fs::path(TALLOWMERE_SOURCE_DIR) / "docs" / "architecture.md";
  const std::string text = read_text(doc);
  ASSERT_FALSE(text.empty()) << "cannot read " << doc;
  EXPECT_NE(text.find(order_line()), std::string::npos)
      << "docs/architecture.md must show the order as the layer table has it:\n  " << order_line();
}

}  // namespace
