// What keeps the documentation true: every line the code can print is listed
// on its man page, and every repository path the README and doc/ name is
// there. Read from the source tree (OTANOTE_SOURCE_DIR) when the test runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path root = OTANOTE_SOURCE_DIR;

std::string slurp(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each man page, the sources whose lines it lists (folders are searched
// whole), and the functions through which those sources print: a call's first
// string literal is a line (a printf format, whose conversions stand for
// anything), or a piece of one.
struct man_page {
    const char *page;
    std::vector<const char *> sources;
    std::vector<const char *> printers;
};
const man_page man_pages[] = {
    {"doc/otanote.8",
     {"src/cli", "src/message", "src/mtd"},
     {"print_fmt", "print_line", "print_no_eol", "emmc_failed"}},
    {"doc/otanote-recovery.8", {"boot/recovery"}, {"printf", "refuse"}},
    {"doc/otanote-ab.8",
     {"boot/ab", "src/bootctrl/boot_control.cpp", "src/bootctrl/slot_number.h"},
     {"printf", "print_fmt", "print_line"}},
};

std::vector<fs::path> source_files(const std::vector<const char *> &sources)
{
    std::vector<fs::path> files;
    for (const char *s : sources) {
        const fs::path p = root / s;
        if (fs::is_regular_file(p)) {
            files.push_back(p);
            continue;
        }
        for (const auto &e : fs::recursive_directory_iterator(p)) {
            const auto ext = e.path().extension();
            if (e.is_regular_file() && (ext == ".c" || ext == ".cpp" || ext == ".h"))
                files.push_back(e.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The C string literal's text, escapes resolved.
std::string unescape_c(const std::string &lit)
{
    std::string out;
    for (size_t i = 0; i < lit.size(); i++) {
        if (lit[i] != '\\' || i + 1 == lit.size()) {
            out += lit[i];
            continue;
        }
        const char c = lit[++i];
        out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    }
    return out;
}

struct printed {
    std::string line; // one line of a format
    std::string where;
};

// Every line the sources can print through the printers.
std::vector<printed> printed_lines(const man_page &m)
{
    std::string alternatives;
    for (const char *p : m.printers)
        alternatives += (alternatives.empty() ? "" : "|") + std::string(p);
    const std::regex call("(?:^|[^A-Za-z0-9_])(?:" + alternatives + R"re()\(\s*"((?:[^"\\]|\\.)*)")re");
    std::vector<printed> lines;
    for (const fs::path &f : source_files(m.sources)) {
        const std::string text = slurp(f);
        for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
            std::istringstream format(unescape_c((*it)[1].str()));
            for (std::string line; std::getline(format, line);)
                lines.push_back({line, fs::relative(f, root).string()});
        }
    }
    return lines;
}

// A format line as a pattern: its conversions match any text.
std::regex as_pattern(const std::string &format, bool &checkable)
{
    static const std::regex conversion(R"(%[-+ #0]*[0-9*]*(?:\.[0-9*]*)?(?:hh|h|ll|l|z|j|t)?[diouxXcsp])");
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    std::string pattern;
    std::string literal;
    auto last = format.cbegin();
    for (std::sregex_iterator it(format.begin(), format.end(), conversion), end; it != end; ++it) {
        const std::string piece(last, format.cbegin() + it->position());
        literal += piece;
        pattern += std::regex_replace(piece, special, R"(\$&)") + ".+";
        last = format.cbegin() + it->position() + it->length();
    }
    const std::string piece(last, format.cend());
    literal += piece;
    pattern += std::regex_replace(piece, special, R"(\$&)");
    // "%s %s" or "(%s)" says nothing a page could list.
    checkable = std::any_of(literal.begin(), literal.end(), [](char c) { return std::isalpha(c) != 0; });
    return std::regex(std::regex_replace(pattern, std::regex("%%"), "%"));
}

// Escapes of the man pages' roff resolved to the characters they print.
std::string unroff(std::string l)
{
    static const std::vector<std::pair<std::string, std::string>> escapes{
        {R"(\fB)", ""},   {R"(\fI)", ""}, {R"(\fR)", ""}, {R"(\fP)", ""}, {R"(\(dq)", "\""}, {R"(\(aq)", "'"},
        {R"(\(em)", "-"}, {R"(\-)", "-"}, {R"(\ )", " "}, {R"(\&)", ""},  {R"(\e)", "\\"}};
    for (const auto &[from, to] : escapes)
        for (size_t at; (at = l.find(from)) != std::string::npos;)
            l.replace(at, from.size(), to);
    return l;
}

// A font macro line (.B, .BR...): the macro and its arguments, unquoted.
bool font_macro(const std::string &l, std::string &macro, std::vector<std::string> &args)
{
    static const std::regex font(R"(^\.(B|I|BR|BI|IB|IR|RB|RI|SM|SB)(?:\s+(.*))?$)");
    static const std::regex word(R"xx("((?:[^"]|"")*)"|(\S+))xx");
    std::smatch m;
    if (!std::regex_match(l, m, font))
        return false;
    macro = m[1];
    args.clear();
    const std::string text = m[2];
    for (std::sregex_iterator it(text.begin(), text.end(), word), end; it != end; ++it)
        args.push_back(unroff((*it)[1].matched ? (*it)[1].str() : (*it)[2].str()));
    return true;
}

// The man page as the text a reader sees, one line per source line: requests
// dropped, the font macros' words joined as they print, escapes resolved.
std::vector<std::string> man_text(const fs::path &page)
{
    std::vector<std::string> out;
    std::istringstream in(slurp(page));
    std::string macro;
    std::vector<std::string> args;
    for (std::string l; std::getline(in, l);) {
        if (font_macro(l, macro, args)) {
            const bool spaced = macro.size() == 1 || macro == "SM" || macro == "SB";
            std::string joined;
            for (const std::string &a : args)
                joined += (spaced && !joined.empty() ? " " : "") + a;
            out.push_back(joined);
        } else if (l.empty() || (l[0] != '.' && l[0] != '\'')) {
            out.push_back(unroff(l));
        }
    }
    return out;
}

// The lines an OUTPUT section lists as the tags of its .TP paragraphs: each
// argument of the tag's alternating-font macro (.BR...) that holds a letter
// (", " and the like only join them), or a one-font macro's whole text.
std::vector<std::string> listed_lines(const fs::path &page)
{
    std::vector<std::string> out;
    std::istringstream in(slurp(page));
    bool output = false;
    bool tag = false;
    std::string macro;
    std::vector<std::string> args;
    for (std::string l; std::getline(in, l);) {
        if (l.starts_with(".SH"))
            output = l == ".SH OUTPUT";
        else if (output && (l == ".TP" || l == ".TQ"))
            tag = true;
        else if (tag) {
            tag = false;
            if (!font_macro(l, macro, args))
                continue;
            if (macro.size() == 1 || macro == "SM" || macro == "SB") { // one font: its words are one text
                std::string joined;
                for (const std::string &a : args)
                    joined += (joined.empty() ? "" : " ") + a;
                args = {joined};
            }
            for (const std::string &a : args)
                if (std::any_of(a.begin(), a.end(), [](char c) { return std::isalpha(c) != 0; }))
                    out.push_back(a);
        }
    }
    return out;
}

TEST(docs, man_pages_list_every_line_the_code_prints)
{
    for (const man_page &m : man_pages) {
        SCOPED_TRACE(m.page);
        const std::vector<std::string> text = man_text(root / m.page);
        const std::vector<printed> lines = printed_lines(m);
        EXPECT_FALSE(lines.empty()) << "no printed lines found in the sources of " << m.page;
        for (const printed &p : lines) {
            bool checkable = false;
            const std::regex pattern = as_pattern(p.line, checkable);
            if (!checkable)
                continue;
            const bool listed = std::any_of(text.begin(), text.end(),
                                            [&](const std::string &l) { return std::regex_search(l, pattern); });
            EXPECT_TRUE(listed) << m.page << " does not list \"" << p.line << "\" (" << p.where << ")";
        }
    }
}

// And the other way: a line the page lists (as placeholders: N, URL, NODE...)
// is one the code can print, so that a changed or dropped line leaves no
// stale entry behind.
TEST(docs, man_pages_list_only_lines_the_code_prints)
{
    for (const man_page &m : man_pages) {
        SCOPED_TRACE(m.page);
        std::vector<std::regex> patterns;
        for (const printed &p : printed_lines(m)) {
            bool checkable = false;
            std::regex pattern = as_pattern(p.line, checkable);
            if (checkable)
                patterns.push_back(std::move(pattern));
        }
        const std::vector<std::string> listed = listed_lines(root / m.page);
        EXPECT_FALSE(listed.empty()) << m.page << " lists no lines in OUTPUT";
        for (const std::string &l : listed) {
            const bool printable = std::any_of(patterns.begin(), patterns.end(),
                                               [&](const std::regex &p) { return std::regex_search(l, p); });
            EXPECT_TRUE(printable) << m.page << " lists \"" << l << "\", which no source prints";
        }
    }
}

// Paths under the repository's top folders, or its top files, wherever a
// document names them in its text (not after a '/' or a word, as in
// "/usr/include/otanote/"); a '*' in one is a glob over file names.
TEST(docs, paths_named_in_the_documents_exist)
{
    static const std::regex named(
        R"((?:^|[^A-Za-z0-9_./~-])((?:src|boot|tests|scripts|doc|debian|cmake|include|examples)/[A-Za-z0-9_.*/-]*|README\.md|LICENSE|CMakeLists\.txt|\.clang-format|\.clang-tidy))");
    std::vector<fs::path> documents{root / "README.md"};
    for (const auto &e : fs::directory_iterator(root / "doc"))
        documents.push_back(e.path());
    std::sort(documents.begin(), documents.end());
    int checked = 0;
    for (const fs::path &d : documents) {
        const std::string text = slurp(d);
        for (std::sregex_iterator it(text.begin(), text.end(), named), end; it != end; ++it) {
            std::string path = (*it)[1];
            while (!path.empty() && path.back() == '.')
                path.pop_back(); // the end of a sentence
            bool found = false;
            if (path.find('*') == std::string::npos) {
                found = fs::exists(root / path);
            } else {
                // One '*' in the last part: any file of that folder matching it.
                const fs::path p(path);
                const std::string name = p.filename().string();
                const size_t star = name.find('*');
                const std::string head = name.substr(0, star), tail = name.substr(star + 1);
                if (fs::is_directory(root / p.parent_path()))
                    for (const auto &e : fs::directory_iterator(root / p.parent_path())) {
                        const std::string n = e.path().filename().string();
                        found = found ||
                                (n.size() >= head.size() + tail.size() && n.starts_with(head) && n.ends_with(tail));
                    }
            }
            checked++;
            EXPECT_TRUE(found) << fs::relative(d, root).string() << " names " << path << ", which is not there";
        }
    }
    EXPECT_GT(checked, 0);
}

} // namespace
