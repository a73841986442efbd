// The documentation's examples, run: every ```console block of README.md and
// doc/*.md is a session of `$ ` commands, each followed by what it prints,
// and this test runs it with the built programs and compares. Also checks
// that every link between the pages leads to a file and heading that exist.
//
// A block runs in a fresh folder, as one shell script, so an `export` or a
// file made by one command holds for the next. There, `build` names the
// folder of the built programs (the pages say build/value-client), which also
// comes first on PATH (they say value-store). A command line ending in `\`
// goes on on the next. A block whose commands talk to port 7000 gets a
// server of its own, started in its folder with the pages' example key; the
// commands talk to that server's port instead.
//
// What each command prints, standard output and error together, must be the
// lines below it, but for two things that cannot be the same on the page: a
// missing last line end is added (value-client writes one only to a
// terminal), and the time in a ".loose-TIME" file name is not compared.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "command_runner.h"
#include "server_harness.h"

namespace {

using namespace harness;
namespace fs = std::filesystem;

// The key the pages use in their examples (STORE_CIPHER_KEY=kbqzxwvat make run).
constexpr const char* kPagesKey = "kbqzxwvat";
constexpr const char* kPagesPort = " 7000 ";

// README.md and every page of doc/, in that order.
std::vector<fs::path> pages() {
  std::vector<fs::path> found;
  for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(VALUE_SOURCE_DIR) / "doc"))
    if (entry.path().extension() == ".md") found.push_back(entry.path());
  std::sort(found.begin(), found.end());
  found.insert(found.begin(), fs::path(VALUE_SOURCE_DIR) / "README.md");
  return found;
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One `$ ` command of a block and what the page says it prints.
struct command {
  int line = 0;          // on the page, counting from 1
  std::string text;      // without the "$ ", continuation lines included
  std::string expected;  // the lines below it, each with its line end
};

struct console_block {
  std::string where;  // "page:line" of its opening fence
  std::vector<command> commands;
};

// Every ```console block of a page; text before a block's first `$ ` line
// is a mistake of the page and fails the test.
std::vector<console_block> console_blocks(const fs::path& page) {
  const std::vector<std::string> lines = lines_of(page);
  std::vector<console_block> blocks;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != "```console") continue;
    console_block block;
    block.where = page.filename().string() + ":" + std::to_string(i + 1);
    size_t j = i + 1;
    for (; j < lines.size() && lines[j] != "```"; ++j) {
      const std::string& line = lines[j];
      if (line.rfind("$ ", 0) == 0) {
        command c;
        c.line = static_cast<int>(j + 1);
        c.text = line.substr(2);
        while (!c.text.empty() && c.text.back() == '\\' && j + 1 < lines.size()) {
          c.text += "\n" + lines[++j];
        }
        block.commands.push_back(c);
      } else {
        EXPECT_FALSE(block.commands.empty())
            << block.where << ": a line before the block's first command: " << line;
        if (!block.commands.empty()) block.commands.back().expected += line + "\n";
      }
    }
    EXPECT_LT(j, lines.size()) << block.where << ": the block is not closed";
    blocks.push_back(block);
    i = j;
  }
  return blocks;
}

std::string normalized(std::string text) {
  if (!text.empty() && text.back() != '\n') text += '\n';
  static const std::regex loose_time(R"(\.loose-[0-9]{8}T[0-9]{6}Z)");
  return std::regex_replace(text, loose_time, ".loose-TIME");
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Runs a block in a folder of its own; what each command printed, in order
// (fewer entries if the script stopped early).
std::vector<std::string> run_block(const console_block& block) {
  temp_dir dir("doc-example");
  const std::string programs = fs::path(server_binary()).parent_path().string();
  EXPECT_EQ(::symlink(programs.c_str(), dir.file("build").c_str()), 0);

  bool needs_server = false;
  for (const command& c : block.commands)
    needs_server = needs_server || c.text.find(kPagesPort) != std::string::npos;
  std::map<std::string, std::string> environment = {
      {"PATH", programs + ":/usr/local/bin:/usr/bin:/bin"}, {"LC_ALL", "C"}};
  std::optional<server_process> server;
  std::string port_text = kPagesPort;
  if (needs_server) {
    std::map<std::string, std::string> server_environment = environment;
    server_environment["STORE_CIPHER_KEY"] = kPagesKey;
    server.emplace(dir.path(), std::vector<std::string>{"0"}, server_environment);
    std::optional<uint16_t> port = server->wait_for_port();
    EXPECT_TRUE(port.has_value()) << block.where << ": the server did not start: " << server->stderr_text();
    if (!port) return {};
    port_text = " " + std::to_string(*port) + " ";
  }

  // A record separator and the command's number before each command, so the
  // output can be cut apart even where a command ends without a line end.
  std::string script = "exec 2>&1\n";
  for (size_t n = 0; n < block.commands.size(); ++n) {
    script += "printf '\\036%d\\n' " + std::to_string(n) + "\n";
    script += replaced(block.commands[n].text, kPagesPort, port_text) + "\n";
  }
  command_run run = run_program("/bin/sh", {"-c", script}, environment, {}, dir.path(),
                                std::chrono::seconds(60));
  EXPECT_NE(run.exit_status, -1) << block.where << ": the block did not end: " << run.out;

  std::vector<std::string> printed;
  std::istringstream parts(run.out);
  std::string part;
  std::getline(parts, part, '\036');
  EXPECT_EQ(part, "") << block.where << ": output before the first command";
  while (std::getline(parts, part, '\036')) {
    size_t end_of_number = part.find('\n');
    printed.push_back(end_of_number == std::string::npos ? "" : part.substr(end_of_number + 1));
  }
  return printed;
}

TEST(DocExamples, EveryConsoleBlockPrintsWhatThePageShows) {
  size_t blocks_run = 0;
  std::set<std::string> pages_with_examples;
  for (const fs::path& page : pages()) {
    for (const console_block& block : console_blocks(page)) {
      SCOPED_TRACE(block.where);
      std::vector<std::string> printed = run_block(block);
      ASSERT_EQ(printed.size(), block.commands.size()) << "the block stopped early";
      for (size_t n = 0; n < printed.size(); ++n) {
        const command& c = block.commands[n];
        EXPECT_EQ(normalized(printed[n]), normalized(c.expected))
            << page.filename().string() << ":" << c.line << ": $ " << c.text;
      }
      ++blocks_run;
      pages_with_examples.insert(page.filename().string());
    }
  }
  // The pages' examples as they stand: the client's in the README, the
  // store tool's and the hand-made file's with the store file.
  EXPECT_GE(blocks_run, 3u);
  EXPECT_EQ(pages_with_examples.count("README.md"), 1u);
  EXPECT_EQ(pages_with_examples.count("store_format.md"), 1u);
}

// A heading's anchor as GitHub makes it: lower case, every character other
// than a letter, digit, space, '-' or '_' left out, spaces made '-'.
std::string anchor_of(const std::string& heading) {
  std::string anchor;
  for (char ch : heading) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || ch == '-' || ch == '_') {
      anchor += static_cast<char>(std::tolower(c));
    } else if (ch == ' ') {
      anchor += '-';
    }
  }
  return anchor;
}

// The anchors of a page's headings (lines in code blocks are not headings).
std::set<std::string> anchors_of(const fs::path& page) {
  std::set<std::string> anchors;
  bool in_code = false;
  for (const std::string& line : lines_of(page)) {
    if (line.rfind("```", 0) == 0) in_code = !in_code;
    if (in_code || line.empty() || line[0] != '#') continue;
    size_t text = line.find_first_not_of('#');
    if (text == std::string::npos || line[text] != ' ') continue;
    anchors.insert(anchor_of(line.substr(text + 1)));
  }
  return anchors;
}

TEST(DocExamples, LinksBetweenThePagesLeadToFilesAndHeadings) {
  static const std::regex link(R"(\]\(([^)\s]+)\))");
  size_t checked = 0;
  for (const fs::path& page : pages()) {
    const std::vector<std::string> lines = lines_of(page);
    bool in_code = false;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind("```", 0) == 0) in_code = !in_code;
      if (in_code) continue;
      for (std::sregex_iterator m(lines[i].begin(), lines[i].end(), link), end; m != end; ++m) {
        const std::string target = (*m)[1];
        if (target.find("://") != std::string::npos) continue;
        const std::string where = page.filename().string() + ":" + std::to_string(i + 1);
        size_t hash = target.find('#');
        fs::path file = hash == 0 ? page : page.parent_path() / target.substr(0, hash);
        EXPECT_TRUE(fs::exists(file)) << where << ": no file for " << target;
        if (hash != std::string::npos && fs::exists(file)) {
          EXPECT_TRUE(anchors_of(file).count(target.substr(hash + 1)))
              << where << ": no heading for " << target;
        }
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 10u);
}

}  // namespace
