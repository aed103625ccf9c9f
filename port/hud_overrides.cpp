/*
 * Turns the rule file into HudOverride entries, one line at a time. A '#' cuts off the rest of its
 * line, white space splits what is left into name=value tokens, and each token fills one part of a
 * rule that is appended only once the whole line has been judged. The two helpers convert anchor
 * words and texture words; nothing is kept between calls.
 */
#include "port/hud_overrides.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace torvane {

namespace {

// strtoul of base 0 as a 32-bit unsigned long reads it: a magnitude beyond
// 32 bits saturates, and a leading minus negates modulo 2^32. No error
// checking: text that is no number reads as 0.
quarl::u32 read_u32_c(const std::string& piece) {
    const char* p = piece.c_str();
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // strtoull accepts a sign of its own, so "+-5" would otherwise read as a negative number
    // instead of 0.
    if (*p == '-' || *p == '+') return 0;  // no second sign
    // strtoull does not clear errno on success, so an ERANGE left by an earlier call would make a
    // good number saturate.
    errno = 0;
    const unsigned long long magnitude = std::strtoull(p, nullptr, 0);
    // Saturation comes before the sign is applied: "-0x100000000" gives 0xFFFFFFFF, while "-2"
    // goes on and gives 0xFFFFFFFE.
    if (errno == ERANGE || magnitude > 0xFFFFFFFFull) return 0xFFFFFFFFu;
    const quarl::u32 value = static_cast<quarl::u32>(magnitude);
    return negative ? 0u - value : value;
}

// Exact, case-sensitive match; `out` keeps its value when no word fits.
bool anchor_word(const std::string& text, HudAnchor& out) {
    static constexpr struct {
        const char* word;
        HudAnchor anchor;
    } words[] = {{"auto", HudAnchor::kAuto},
                 {"left", HudAnchor::kLeft},
                 {"center", HudAnchor::kCenter},
                 {"right", HudAnchor::kRight},
                 {"stretch", HudAnchor::kStretch}};
    for (const auto& w : words) {
        if (text == w.word) {
            out = w.anchor;
            return true;
        }
    }
    return false;
}

}  // namespace

quarl::Expected<void> parse_hud_overrides(std::vector<HudOverride>& rules, const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return {};
    std::string line;
    unsigned number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (const std::size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        HudOverride rule;
        bool has_rect = false, has_anchor = false, bad = false;
        std::istringstream tokens(line);
        std::string token;
        while (tokens >> token) {
            // No spaces may stand around '=': "anchor = left" splits into three tokens, and the
            // first has no '='.
            const std::size_t eq = token.find('=');
            if (eq == std::string::npos) {
                bad = true;
                continue;
            }
            const std::string name = token.substr(0, eq);
            const std::string value = token.substr(eq + 1);
            if (name == "rect") {
                float r[4];
                // sscanf returns the number of values it converted, so "0,0,640" gives 3 and the
                // line is refused.
                if (std::sscanf(value.c_str(), "%f,%f,%f,%f", &r[0], &r[1], &r[2], &r[3]) == 4) {
                    rule.x0 = r[0];
                    rule.y0 = r[1];
                    rule.x1 = r[2];
                    rule.y1 = r[3];
                    has_rect = true;
                } else {
                    bad = true;
                }
            } else if (name == "anchor") {
                if (anchor_word(value, rule.anchor))
                    has_anchor = true;
                else
                    bad = true;
            } else if (name == "tcw") {
                std::size_t start = 0;
                // With "5,6" the pieces start at 0 and 2, then start becomes 4, past the size of
                // 3, and the loop ends. Empty pieces are skipped.
                while (start <= value.size()) {
                    std::size_t comma = value.find(',', start);
                    if (comma == std::string::npos) comma = value.size();
                    const std::string piece = value.substr(start, comma - start);
                    if (!piece.empty()) {
                        quarl::u32 word = read_u32_c(piece);
                        // A word with bits 27 to 29 all set is stored as 0, the value that stands
                        // for untextured; the search below then keeps one 0 at most.
                        if ((word & 0x38000000u) == 0x38000000u) word = 0;
                        if (std::find(rule.tcw.begin(), rule.tcw.end(), word) == rule.tcw.end())
                            rule.tcw.push_back(word);
                    }
                    start = comma + 1;
                }
            } else if (name == "full") {
                rule.full = value == "1" || value == "true";
            } else {
                bad = true;
            }
        }
        if (!bad && has_rect && has_anchor) {
            rules.push_back(std::move(rule));
        } else if (!bad && !has_rect && !has_anchor) {
            // Blank lines, pure comments and lines with only tcw or full end here without an
            // error.
            continue;
        } else {
            return quarl::Error{path.string() + ":" + std::to_string(number) +
                                ": expected rect=x0,y0,x1,y1 anchor=... [tcw=...] [full=1]"};
        }
    }
    return {};
}

}  // namespace torvane
