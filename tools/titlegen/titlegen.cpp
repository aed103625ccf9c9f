// quarl_titlegen: writes a title-sized SH-4 guest image as assembly, the
// same text for the same seed and size, and the game file that translates
// the program built from it.
//
//   quarl_titlegen image --seed N --functions N --number K --out FILE.S
//   quarl_titlegen game --resident-nm FILE --image NM_FILE... --out FILE.toml
//
// An image starts with its guard word and a pointer to its main function,
// which calls every function of the image once through a pointer table and
// returns a checksum of the results. Functions are chains of blocks over an
// accumulator: integer arithmetic, loads and stores into the image's data,
// counted loops, switches through jump tables, calls (direct, through
// literals, through pointer tables, tail calls, into the vector area and
// the RAM routine), and floating point under both precisions. A depth
// argument bounds the calls, so every run is short whatever the call graph.
//
// Registers: R4 argument and R5 depth on entry, R0 result; R8 accumulator,
// R9 loop counter, R10 depth, R11 data base, all kept across calls (the
// interpreter also keeps its program pointer in R12 and its step count in
// R13). Every function is entered and left with FPSCR = 0x00080000 (double
// precision); the "float helpers" are entered from single-precision code
// only.
//
// The shapes follow what gcc 12 emits at -O2 and -Os for real C: far jumps
// inside large functions as MOV.W of a word literal and BRAF (sometimes with
// the register saved around it), jump tables of word and byte entries with
// the bound tested in the same block, in the block before, or replaced by a
// mask, tail calls through literals, and FCNVDS wherever a double becomes a
// float. Two functions per image are interpreter loops, the largest
// functions of real code, one in the shape gcc gives such a loop at -Os
// (the program pointer and step count in registers, its virtual machine's
// registers in memory, a word table) and one in the shape of -O0 (every
// variable in the frame, read and written back by each statement, a table
// of longs); at full size each has over 2,000 labels and 4,000 accesses to
// memory and calls. Some functions are reached only through a BSRF, a constant chain
// or a tail jump, so only the translator's discovery finds them (the game
// file names the others). The image holds exactly --functions functions.
// FSRRA is left out: qemu-sh4 raises an illegal instruction on it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// splitmix64: small, fast and the same everywhere.
class Rng {
public:
    explicit Rng(u64 seed) : s_(seed) {}
    u64 next() {
        u64 z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    u32 below(u32 n) { return n ? static_cast<u32>(next() % n) : 0; }
    bool chance(u32 percent) { return below(100) < percent; }
    u32 word() { return static_cast<u32>(next()); }

private:
    u64 s_;
};

// Addresses the images call outside themselves (placed by the resident part).
constexpr u32 kVectorGeneral = 0x0C000100u;
constexpr u32 kVectorInterrupt = 0x0C000600u;
constexpr u32 kRamRoutine = 0x0C700000u;
constexpr u32 kDataWords = 256;  // words of the data area, indexed by R0 up to 1020

// How a function reaches the small function that only it calls (and that
// no symbol of the game file names).
enum class Hidden { None, Bsrf, Chain, Tail };

struct Plan {
    int index = 0;
    int blocks = 0;
    bool big = false;     // over 4 KB: literal pools between blocks, far jumps
    bool helper = false;  // a small helper follows, reached by BSR
    bool float_leaf = false;
    bool fp = false;         // has floating-point blocks, as about a fifth of real functions do
    bool interp = false;     // an interpreter loop as gcc -Os writes it
    bool interp_o0 = false;  // one as gcc -O0 writes it
    Hidden hidden = Hidden::None;
};

class Writer {
public:
    // A dense image branches more often in shorter runs, as the title's main
    // program does (about 59 resume labels per KB against 43 in the other).
    Writer(u64 seed, int functions, u32 guard, bool dense)
        : rng_(seed), count_(functions), guard_(guard), dense_(dense) {}

    // The guard word of image k (from 1); the game file names the same.
    static u32 guard_of(int k) { return 0x1A2B0000u + static_cast<u32>(k); }

    std::string run() {
        // count_ functions in all: the main function, the planned ones, their
        // BSR helpers and the hidden ones. Plans come first, the extras while
        // they fit, then plain plans to make up the count.
        const int n = std::max(6, (count_ - 1) * 100 / 112);
        plans_.resize(n);
        for (int k = 0; k < n; ++k) plan(k);
        // About one function in 300 (at least one) is large; a few dozen are
        // float helpers.
        const int bigs = std::max(1, n / 300);
        for (int b = 0; b < bigs; ++b) {
            Plan& p = plans_[(b * 7919 + 13) % n];
            p.big = true;
            // Mostly 4-8 KB; the first is far larger, as the largest functions of real code are.
            p.blocks = b == 0 ? 200 + static_cast<int>(std::min<u32>(400, count_ / 10)) : 100 + rng_.below(80);
        }
        for (int k = 0; k < n; ++k)
            if (!plans_[k].big && k % 97 == 5) plans_[k].float_leaf = true;
        for (int k = n / 3; k < n; ++k)
            if (!plans_[k].big && !plans_[k].float_leaf) {
                plans_[k].interp = true;
                break;
            }
        for (int k = n * 2 / 3; k < n; ++k)
            if (!plans_[k].big && !plans_[k].float_leaf && !plans_[k].interp) {
                plans_[k].interp_o0 = true;
                break;
            }
        if (std::none_of(plans_.begin(), plans_.end(), [](const Plan& p) { return p.float_leaf; })) {
            plans_[n - 1].float_leaf = true;
            plans_[n - 1].big = plans_[n - 1].interp = plans_[n - 1].interp_o0 = false;
        }
        int total = 1 + n;
        for (Plan& p : plans_) {
            if (p.big || p.float_leaf || p.interp || p.interp_o0 || &p == &plans_.back()) continue;
            if (total < count_ && rng_.chance(8)) {
                p.helper = true;
                ++total;
            }
            if (total < count_ && rng_.chance(4)) {
                const u32 r = rng_.below(3);
                p.hidden = r == 0 ? Hidden::Bsrf : r == 1 ? Hidden::Chain : Hidden::Tail;
                ++total;
            }
        }
        for (; total < count_; ++total) {
            plans_.emplace_back();
            plan(static_cast<int>(plans_.size()) - 1);
        }
        for (const Plan& p : plans_) (p.float_leaf ? leaves_ : callable_).push_back(p.index);
        while (table_size_ < callable_.size()) table_size_ <<= 1;

        o_ << "! Generated by quarl_titlegen. Do not edit.\n";
        o_ << "\t.section .text\n\t.global image_start\nimage_start:\n";
        o_ << fmt("\t.long 0x%08X\n\t.long image_main\n", guard_);
        main_function();
        for (const Plan& p : plans_) {
            p.float_leaf ? leaf(p) : p.interp ? interpreter(p) : p.interp_o0 ? interpreter_o0(p) : function(p);
            if (p.float_leaf || p.interp || p.interp_o0) {
                o_ << deferred_;
                deferred_.clear();
            }
        }
        o_ << deferred_;
        // The pointer table of every callable function (a power of two long,
        // for the calls through it), then the data.
        o_ << "\t.align 2\nfunction_table:\n";
        for (u32 k = 0; k < table_size_; ++k) o_ << fmt("\t.long fn_%d\n", callable_[k % callable_.size()]);
        o_ << fmt("\t.align 2\nfunction_table_size:\n\t.long %zu\n", callable_.size());
        o_ << "\t.align 3\nimage_data:\n";
        for (u32 k = 0; k < kDataWords; ++k) o_ << fmt("\t.long 0x%08X\n", rng_.word());
        o_ << "\t.align 3\nimage_end:\n";
        return o_.str();
    }

private:
    void plan(int k) {
        Plan& p = plans_[k];
        p.index = k;
        const u32 r = rng_.below(100);
        p.blocks = r < 60 ? 1 + rng_.below(3) : r < 92 ? 3 + rng_.below(4) : 7 + rng_.below(8);
        p.fp = rng_.chance(22);
    }

    static std::string fmt(const char* f, auto... args) {
        char buf[256];
        std::snprintf(buf, sizeof buf, f, args...);
        return buf;
    }
    // Every line goes through here; the byte count it keeps (an upper
    // bound) says when a function's literals must be placed before they fall
    // out of a PC-relative load's reach.
    void ins(const std::string& s) {
        o_ << "\t" << s << "\n";
        bytes_ += s.rfind(".align", 0) == 0 ? 6 : s.rfind(".long", 0) == 0 ? 8 : 2;
    }
    std::string label() { return fmt(".L%d_%d", cur_, next_label_++); }
    void put(const std::string& l) { o_ << l << ":\n"; }

    // Literal of the current function's pool.
    std::string lit(const std::string& value) {
        if (pool_.empty()) pool_since_ = bytes_;
        const std::string l = label();
        pool_.push_back({l, value});
        return l;
    }
    std::string lit(u32 v) { return lit(fmt("0x%08X", v)); }
    void flush_pool(bool jump_over) {
        if (pool_.empty()) return;
        std::string after;
        if (jump_over) {
            after = label();
            ins("bra " + after);
            ins("nop");
        }
        ins(".align 2");
        for (const auto& [l, v] : pool_) {
            o_ << l << ":\t.long " << v << "\n";
            bytes_ += 4;
        }
        pool_.clear();
        if (jump_over) put(after);
    }

    void main_function() {
        cur_ = count_;
        o_ << "\t.align 2\n\t.global image_main\nimage_main:\n";
        ins("sts.l pr, @-r15");
        for (int r = 8; r <= 12; ++r) ins(fmt("mov.l r%d, @-r15", r));
        ins("mov r4, r8");
        ins("mov r5, r10");
        ins("mov.l " + lit("function_table") + ", r11");
        ins("mov.l " + lit("function_table_size") + ", r1");
        ins("mov.l @r1, r9");
        ins("mov #0, r12");
        const std::string loop = label();
        put(loop);
        ins("mov r12, r0");
        ins("shll2 r0");
        ins("mov.l @(r0,r11), r1");
        ins("mov r8, r4");
        ins("xor r12, r4");
        ins("jsr @r1");
        ins("mov r10, r5");
        ins("mov r8, r1");
        ins("shll8 r1");
        ins("shlr2 r8");
        ins("xor r1, r8");
        ins("add r0, r8");
        ins("dt r9");
        ins("bf/s " + loop);
        ins("add #1, r12");
        ins("mov r8, r0");
        for (int r = 12; r >= 8; --r) ins(fmt("mov.l @r15+, r%d", r));
        ins("lds.l @r15+, pr");
        ins("rts");
        ins("nop");
        flush_pool(false);
    }

    int pick_callee() { return callable_[rng_.below(static_cast<u32>(callable_.size()))]; }

    void function(const Plan& p) {
        cur_ = p.index;
        next_label_ = 0;
        o_ << fmt("\t.align 2\n\t.global fn_%d\n\t.type fn_%d, @function\nfn_%d:\n", p.index, p.index, p.index);
        ins("sts.l pr, @-r15");
        for (int r = 8; r <= 11; ++r) ins(fmt("mov.l r%d, @-r15", r));
        ins("mov r4, r8");
        ins("mov r5, r10");
        ins("mov.l " + lit("image_data") + ", r11");
        // A large function runs its blocks twice, closing the loop with a far
        // jump, and now and then jumps far ahead over some of them.
        std::string top;
        size_t top_at = 0;
        std::multimap<int, std::string> ahead;  // block -> labels placed before it
        if (p.big) {
            ins("mov #2, r1");
            ins("mov.l r1, @-r15");
            top = label();
            put(top);
            top_at = bytes_;
        }
        for (int b = 0; b < p.blocks; ++b) {
            for (auto [i, e] = ahead.equal_range(b); i != e; ++i) put(i->second);
            ahead.erase(b);
            if (p.big && rng_.chance(4)) {
                const std::string near = label(), far = label();
                ins("mov r8, r0");
                ins("tst #3, r0");
                ins("bf " + near);
                far_jump(far, 0);
                put(near);
                ahead.emplace(b + 30 + static_cast<int>(rng_.below(30)), far);
            }
            block(p);
            if (p.big || (!pool_.empty() && bytes_ - pool_since_ > 500)) flush_pool(true);
        }
        for (const auto& [b, l] : ahead) put(l);
        if (p.big) {
            const std::string done = label();
            ins("mov.l @r15, r1");
            ins("dt r1");
            ins("bt/s " + done);
            ins("mov.l r1, @r15");
            far_jump(top, bytes_ - top_at);
            put(done);
            ins("add #4, r15");
        }
        if (p.helper) {
            ins("bsr fn_" + std::to_string(p.index) + "_helper");
            ins("mov r8, r4");
            ins("add r0, r8");
        }
        const std::string hidden = fmt("hid_%d", p.index);
        if (p.hidden == Hidden::Bsrf) {
            // gcc's position-independent call: BSRF by a literal difference.
            const std::string base = label();
            ins("mov.l " + lit(hidden + " - " + base) + ", r2");
            ins("bsrf r2");
            ins("mov r8, r4");
            put(base);
            ins("xor r0, r8");
        } else if (p.hidden == Hidden::Chain) {
            // A call through a constant made in two steps.
            ins("mov.l " + lit(hidden + " - 4") + ", r3");
            ins("mov r8, r4");
            ins("add #4, r3");
            ins("jsr @r3");
            ins("nop");
            ins("add r0, r8");
        }
        const bool tail = p.hidden == Hidden::Tail || (!p.big && rng_.chance(20));
        ins("mov r8, r0");
        if (tail) {
            // A tail call through a literal while depth remains; gcc loads the
            // literal before the restores and may put the last in the slot.
            const std::string plain = label();
            const int reg = static_cast<int>(rng_.below(3));
            const std::string target = p.hidden == Hidden::Tail ? hidden : fmt("fn_%d", pick_callee());
            const bool early = rng_.chance(60);
            ins("tst r10, r10");
            ins("bt " + plain);
            ins("mov r8, r4");
            ins("mov r10, r5");
            ins("add #-1, r5");
            if (early) ins("mov.l " + lit(target) + fmt(", r%d", reg));
            for (int r = 11; r >= 8; --r) ins(fmt("mov.l @r15+, r%d", r));
            if (!early) ins("mov.l " + lit(target) + fmt(", r%d", reg));
            if (rng_.chance(50)) {
                ins(fmt("jmp @r%d", reg));
                ins("lds.l @r15+, pr");
            } else {
                ins("lds.l @r15+, pr");
                ins(fmt("jmp @r%d", reg));
                ins("nop");
            }
            put(plain);
        }
        for (int r = 11; r >= 8; --r) ins(fmt("mov.l @r15+, r%d", r));
        ins("lds.l @r15+, pr");
        ins("rts");
        ins("nop");
        flush_pool(false);
        o_ << fmt("\t.size fn_%d, . - fn_%d\n", p.index, p.index);
        if (p.helper) {
            o_ << fmt("\t.align 2\nfn_%d_helper:\n", p.index);
            small_leaf();
        }
        if (p.hidden == Hidden::Bsrf || p.hidden == Hidden::Chain) {
            // Named by no symbol the game file lists.
            o_ << "\t.align 2\n" << hidden << ":\n";
            small_leaf();
        }
        o_ << deferred_;
        deferred_.clear();
        if (p.hidden == Hidden::Tail) {
            // Entered as its caller's tail: R4 in, R0 out to that caller's
            // caller. It follows the next function, so that a jump to it
            // leaves its caller (without symbols, code just after a
            // function belongs to it).
            deferred_ =
                fmt("\t.align 2\n%s:\n\tmov r4, r0\n\tadd #%d, r0\n\tmov r0, r1\n\tshll8 r1\n\trts\n\txor r1, r0\n",
                    hidden.c_str(), static_cast<int>(rng_.below(100)) + 1);
        }
    }

    // R4 in, R0 out; only R0 and R1 change.
    void small_leaf() {
        ins("mov r4, r0");
        ins("mov.l " + lit(rng_.word() | 1u) + ", r1");
        ins("mul.l r1, r0");
        ins("sts macl, r0");
        ins("mov r0, r1");
        ins("shlr16 r1");
        ins("rts");
        ins("xor r1, r0");
        flush_pool(false);
    }

    // A jump to label to of the current function by a word literal and
    // BRAF, as gcc writes jumps beyond BRA's reach; distance is how far back
    // it goes (0: forward, unknown but within a word). Farther than a word
    // reaches, the literal is a long of the pool.
    void far_jump(const std::string& to, size_t distance) {
        if (distance > 30000) return far_jump_long(to);
        const std::string base = label();
        const u32 form = rng_.below(10);
        if (form < 3) {
            // The register saved around it, restored in the slot.
            ins("mov.l r13, @-r15");
            ins("mov.w " + base + ", r13");
            ins("braf r13");
            ins("mov.l @r15+, r13");
        } else {
            const int reg = static_cast<int>(rng_.below(4));
            ins(fmt("mov.w %s, r%d", base.c_str(), reg));
            ins(fmt("braf r%d", reg));
            // The slot may overwrite the register the jump has read.
            ins(form < 6   ? "nop"
                : form < 8 ? fmt("mov #%d, r%d", static_cast<int>(rng_.below(100)), reg)
                           : "mov r8, r3");
        }
        put(base);
        ins(".word " + to + " - " + base);
    }

    // How many cases an interpreter loop has, and how many steps of its
    // program one call runs: over 2,000 labels at full size, a small loop
    // at the tests' size.
    u32 interpreter_cases() const { return std::clamp<u32>(static_cast<u32>(count_) / 24, 20, 250); }
    static u32 interpreter_steps(u32 cases) { return std::clamp<u32>(cases / 2, 32, 120); }
    // R1 = the largest opcode with a case, by immediates as gcc loads a
    // small constant.
    void load_bound(u32 cases, int reg) {
        if (cases - 1 <= 127) {
            ins(fmt("mov #%u, r%d", cases - 1, reg));
        } else {
            ins(fmt("mov #%d, r%d", static_cast<int>(cases - 1) - 256, reg));
            ins(fmt("extu.b r%d, r%d", reg, reg));
        }
    }

    // An interpreter loop as gcc -Os writes one: a byte program in the
    // image's data, one case per opcode through a table bounded in the
    // same block, the cases working on the machine's registers in the data
    // area (R11) and returning to the loop by BRA while it is near and by far
    // jumps beyond.
    void interpreter(const Plan& p) {
        cur_ = p.index;
        next_label_ = 0;
        const u32 cases = interpreter_cases();
        o_ << fmt("\t.align 2\n\t.global fn_%d\n\t.type fn_%d, @function\nfn_%d:\n", p.index, p.index, p.index);
        ins("sts.l pr, @-r15");
        for (int r = 8; r <= 13; ++r) ins(fmt("mov.l r%d, @-r15", r));
        ins("mov r4, r8");
        ins("mov r5, r10");
        ins("mov.l " + lit("image_data") + ", r11");
        ins("mov r8, r0");
        ins("and #252, r0");
        ins("mov r0, r12");
        ins("add r11, r12");
        ins(fmt("mov #%u, r13", interpreter_steps(cases)));
        const std::string head = label(), next = label(), def = label(), exit = label();
        const std::string base = label(), table = label();
        ins("bra " + head);
        ins("nop");
        put(def);
        alu(1);
        put(next);
        const size_t next_at = bytes_;
        ins("dt r13");
        ins("bf " + head);
        far_jump_long(exit);
        flush_pool(false);
        put(head);
        ins("mov.b @r12+, r6");
        ins("extu.b r6, r6");
        load_bound(cases, 1);
        ins("cmp/hi r1, r6");
        ins("bt " + def);
        // Word entries reach 32 KB past the table: gcc takes them while the
        // cases fit (a few hundred bytes each) and long ones beyond.
        const bool words = cases <= 40;
        ins("mova " + table + ", r0");
        ins(words ? "add r6, r6" : "shll2 r6");
        ins(words ? "mov.w @(r0,r6), r7" : "mov.l @(r0,r6), r7");
        ins("braf r7");
        ins("nop");
        put(base);
        ins(".align 2");
        put(table);
        const size_t table_at = bytes_;
        const std::vector<std::string> targets = case_table(cases, words ? ".word " : ".long ", base);
        for (u32 k = 0; k < cases; ++k) {
            put(targets[k]);
            const u32 steps = 6 + rng_.below(5);
            for (u32 s = 0; s < steps; ++s) {
                const u32 r = rng_.below(100);
                if (r < 38) {
                    vm_operation();
                } else if (r < 62) {
                    tag_test();
                } else if (r < 68) {
                    // A flag test guarding a short step.
                    const std::string skip = label();
                    ins("mov r8, r0");
                    ins(fmt("tst #%u, r0", 1u << rng_.below(8)));
                    ins(std::string(rng_.chance(50) ? "bt " : "bf ") + skip);
                    alu(1);
                    put(skip);
                } else if (r < 88) {
                    memory();
                } else if (r < 98) {
                    call();
                } else {
                    switch_table();
                }
            }
            end_case(next, next_at);
        }
        if (words && bytes_ - table_at > 32767) {
            // The assembler would wrap the entries without a word.
            std::fprintf(stderr, "titlegen: fn_%d: cases beyond a word table's reach\n", p.index);
            std::exit(1);
        }
        put(exit);
        ins("mov r8, r0");
        for (int r = 13; r >= 8; --r) ins(fmt("mov.l @r15+, r%d", r));
        ins("lds.l @r15+, pr");
        ins("rts");
        ins("nop");
        flush_pool(false);
        o_ << fmt("\t.size fn_%d, . - fn_%d\n", p.index, p.index);
    }

    // The labels of an interpreter's cases and its table of them, entries
    // relative to base (a few entries repeat another case).
    std::vector<std::string> case_table(u32 cases, const char* entry, const std::string& base) {
        std::vector<std::string> targets;
        for (u32 k = 0; k < cases; ++k) targets.push_back(label());
        for (u32 k = 0; k < cases; ++k) {
            const u32 t = rng_.chance(5) ? rng_.below(cases) : k;
            ins(entry + targets[t] + " - " + base);
        }
        return targets;
    }
    // The end of an interpreter's case: back to the loop's end at next (at
    // byte next_at), by BRA while it is near and by a far jump beyond; the
    // literals so far after it once they are some way back.
    void end_case(const std::string& next, size_t next_at) {
        if (bytes_ - next_at < 3800) {
            ins("bra " + next);
            ins("nop");
        } else {
            far_jump(next, bytes_ - next_at);
        }
        if (!pool_.empty() && bytes_ - pool_since_ > 400) flush_pool(false);
    }

    // One operation of the machine: two of its registers (words of the data
    // area) read, combined and written to a third.
    void vm_operation() {
        static const char* const ops[] = {"add", "sub", "xor", "or", "and"};
        const u32 a = rng_.below(16) * 4, b = rng_.below(16) * 4, d = rng_.below(16) * 4;
        ins(fmt("mov.l @(%u,r11), r1", a));
        ins(fmt("mov.l @(%u,r11), r2", b));
        ins(fmt("%s r2, r1", ops[rng_.below(5)]));
        ins(fmt("mov.l r1, @(%u,r11)", d));
        ins("add r1, r8");
    }

    // A test of a register's type bits with a load in the delay slot, as
    // -Os fills slots.
    void tag_test() {
        const std::string skip = label();
        ins(fmt("mov.l @(%u,r11), r0", rng_.below(16) * 4));
        ins(fmt("tst #%u, r0", 1u << rng_.below(8)));
        ins(std::string(rng_.chance(50) ? "bt/s " : "bf/s ") + skip);
        ins(fmt("mov.l @(%u,r11), r1", rng_.below(16) * 4));
        ins(rng_.chance(50) ? "add r1, r8" : "shll2 r8");
        put(skip);
        ins("xor r1, r8");
    }

    // An interpreter loop as gcc -O0 writes one: R14 the frame pointer and
    // every variable in the frame (the accumulator at 0, the depth at 4, the
    // data area at 8, the program pointer at 12, the steps left at 16, the
    // opcode at 20, temporaries at 24 and 28), each statement reading what it
    // uses from there and writing its result back; the dispatch through a
    // table of longs, bounded by a branch around a jump to the default case;
    // every case ending with a jump to the loop's end. Only R0-R7 and R14
    // are used, as -O0 code does.
    void interpreter_o0(const Plan& p) {
        cur_ = p.index;
        next_label_ = 0;
        const u32 cases = interpreter_cases();
        o_ << fmt("\t.align 2\n\t.global fn_%d\n\t.type fn_%d, @function\nfn_%d:\n", p.index, p.index, p.index);
        ins("mov.l r14, @-r15");
        ins("sts.l pr, @-r15");
        ins("add #-32, r15");
        ins("mov r15, r14");
        ins("mov.l r4, @(0,r14)");
        ins("mov.l r5, @(4,r14)");
        ins("mov.l " + lit("image_data") + ", r1");
        ins("mov.l r1, @(8,r14)");
        ins("mov.l @(0,r14), r1");
        ins("mov r1, r0");
        ins("and #252, r0");
        ins("mov.l @(8,r14), r1");
        ins("add r1, r0");
        ins("mov.l r0, @(12,r14)");
        ins(fmt("mov #%u, r1", interpreter_steps(cases)));
        ins("mov.l r1, @(16,r14)");
        const std::string head = label(), next = label(), def = label(), exit = label(), ok = label();
        const std::string base = label(), table = label();
        ins("bra " + head);
        ins("nop");
        put(def);
        frame_statement();
        put(next);
        const size_t next_at = bytes_;
        ins("mov.l @(16,r14), r1");
        ins("add #-1, r1");
        ins("mov.l r1, @(16,r14)");
        ins("mov.l @(16,r14), r1");
        ins("tst r1, r1");
        ins("bt " + exit);
        ins("bra " + head);
        ins("nop");
        put(exit);
        ins("mov.l @(0,r14), r0");
        ins("add #32, r14");
        ins("mov r14, r15");
        ins("lds.l @r15+, pr");
        ins("mov.l @r15+, r14");
        ins("rts");
        ins("nop");
        flush_pool(false);
        put(head);
        ins("mov.l @(12,r14), r1");
        ins("mov r1, r2");
        ins("add #1, r2");
        ins("mov.l r2, @(12,r14)");
        ins("mov.b @r1, r1");
        ins("extu.b r1, r1");
        ins("mov.l r1, @(20,r14)");
        ins("mov.l @(20,r14), r1");
        load_bound(cases, 2);
        ins("cmp/hi r2, r1");
        ins("bf " + ok);
        ins("bra " + def);
        ins("nop");
        put(ok);
        ins("mova " + table + ", r0");
        ins("shll2 r1");
        ins("mov.l @(r0,r1), r1");
        ins("braf r1");
        ins("nop");
        put(base);
        ins(".align 2");
        put(table);
        const std::vector<std::string> targets = case_table(cases, ".long ", base);
        for (u32 k = 0; k < cases; ++k) {
            put(targets[k]);
            const u32 statements = 3 + rng_.below(4);
            for (u32 s = 0; s < statements; ++s) {
                const u32 r = rng_.below(100);
                if (r < 40) {
                    // if (acc & bit) { ... } else { ... }
                    const std::string other = label(), end = label();
                    ins("mov.l @(0,r14), r1");
                    ins("mov r1, r0");
                    ins(fmt("tst #%u, r0", 1u << rng_.below(8)));
                    ins(std::string(rng_.chance(50) ? "bt " : "bf ") + other);
                    for (u32 n = 1 + rng_.below(2); n > 0; --n) frame_statement();
                    ins("bra " + end);
                    ins("nop");
                    put(other);
                    frame_statement();
                    put(end);
                } else if (r < 50) {
                    frame_call();
                } else if (r < 56) {
                    frame_loop();
                } else {
                    frame_statement();
                }
            }
            end_case(next, next_at);
        }
        flush_pool(false);
        o_ << fmt("\t.size fn_%d, . - fn_%d\n", p.index, p.index);
    }

    // One statement of -O0 code on the accumulator, through the frame.
    void frame_statement() {
        static const char* const ops[] = {"add", "sub", "xor", "or"};
        const char* op = ops[rng_.below(4)];
        switch (rng_.below(6)) {
        case 0:
            // acc = acc op constant
            ins("mov.l @(0,r14), r1");
            if (rng_.chance(50))
                ins(fmt("mov #%d, r2", static_cast<int>(rng_.below(200)) - 100));
            else
                ins("mov.l " + lit(rng_.word()) + ", r2");
            ins(fmt("%s r2, r1", op));
            ins("mov.l r1, @(0,r14)");
            break;
        case 1:
        case 2: {
            // acc = acc op data[acc & 255], a word, half or byte
            const char width = "lwb"[rng_.below(3)];
            ins("mov.l @(0,r14), r1");
            ins("mov r1, r0");
            ins(width == 'l' ? "and #252, r0" : width == 'w' ? "and #254, r0" : "and #255, r0");
            ins("mov.l @(8,r14), r2");
            ins(fmt("mov.%c @(r0,r2), r2", width));
            ins("mov.l @(0,r14), r1");
            ins(fmt("%s r2, r1", op));
            ins("mov.l r1, @(0,r14)");
            break;
        }
        case 3:
            // data[(acc >> 8) & 252] = acc
            ins("mov.l @(0,r14), r1");
            ins("shlr8 r1");
            ins("mov r1, r0");
            ins("and #252, r0");
            ins("mov.l @(8,r14), r2");
            ins("mov.l @(0,r14), r1");
            ins("mov.l r1, @(r0,r2)");
            break;
        case 4:
            // t = acc >> 2; acc = acc ^ t (through the temporary)
            ins("mov.l @(0,r14), r1");
            ins(rng_.chance(50) ? "shlr2 r1" : "shll8 r1");
            ins("mov.l r1, @(24,r14)");
            ins("mov.l @(0,r14), r2");
            ins("mov.l @(24,r14), r1");
            ins(fmt("%s r1, r2", op));
            ins("mov.l r2, @(0,r14)");
            break;
        default:
            // acc = acc * constant + 1
            ins("mov.l @(0,r14), r1");
            ins("mov.l " + lit(rng_.word() | 1u) + ", r2");
            ins("mul.l r2, r1");
            ins("sts macl, r1");
            ins("add #1, r1");
            ins("mov.l r1, @(0,r14)");
            break;
        }
    }

    // A call while depth remains, the arguments and the result through the frame.
    void frame_call() {
        const std::string skip = label();
        ins("mov.l @(4,r14), r1");
        ins("tst r1, r1");
        ins("bt " + skip);
        ins("mov.l @(4,r14), r1");
        ins("add #-1, r1");
        ins("mov.l @(0,r14), r4");
        ins("mov r1, r5");
        ins("mov.l " + lit(fmt("fn_%d", pick_callee())) + ", r1");
        ins("jsr @r1");
        ins("nop");
        ins("mov r0, r1");
        ins("mov.l @(0,r14), r2");
        ins("add r2, r1");
        ins("mov.l r1, @(0,r14)");
        put(skip);
    }

    // A counted loop with its counter in the frame.
    void frame_loop() {
        const std::string top = label();
        ins(fmt("mov #%u, r1", 2 + rng_.below(6)));
        ins("mov.l r1, @(28,r14)");
        put(top);
        frame_statement();
        ins("mov.l @(28,r14), r1");
        ins("add #-1, r1");
        ins("mov.l r1, @(28,r14)");
        ins("mov.l @(28,r14), r1");
        ins("tst r1, r1");
        ins("bf " + top);
    }

    // A forward jump by a long literal, however far.
    void far_jump_long(const std::string& to) {
        const std::string base = label();
        ins("mov.l " + lit(to + " - " + base) + ", r1");
        ins("braf r1");
        ins("nop");
        put(base);
    }

    // A helper entered under single precision: FR0 in, FR0 out.
    void leaf(const Plan& p) {
        cur_ = p.index;
        next_label_ = 0;
        o_ << fmt("\t.align 2\n\t.global fn_%d\n\t.type fn_%d, @function\nfn_%d:\n", p.index, p.index, p.index);
        ins("mova " + lit(fmt("0x%08X", float_bits(0.5f + rng_.below(400) / 100.0f))) + ", r0");
        ins("fmov.s @r0, fr1");
        ins("fmul fr1, fr0");
        ins("fldi1 fr2");
        ins("fadd fr2, fr0");
        ins("fabs fr0");
        ins("fsqrt fr0");
        ins("rts");
        ins("fadd fr2, fr0");
        flush_pool(false);
        o_ << fmt("\t.size fn_%d, . - fn_%d\n", p.index, p.index);
    }

    static u32 float_bits(float f) {
        u32 v;
        static_assert(sizeof v == sizeof f);
        __builtin_memcpy(&v, &f, 4);
        return v;
    }

    // Shares of block kinds; gcc's own code has a jump table in about one
    // function in twelve and ends about one in five with a tail call.
    void block(const Plan& p) {
        const u32 r = rng_.below(100);
        if (r >= 80 && !p.fp)
            alu(dense_ ? 4 + rng_.below(7) : 3 + rng_.below(6));
        else if (r < 33)
            alu(dense_ ? 4 + rng_.below(7) : 3 + rng_.below(6));
        else if (r < 48)
            memory();
        else if (r < 61)
            loop();
        else if (r < 78)
            call();
        else if (r < 80)
            switch_table();
        else if (r < 90)
            single_precision();
        else
            double_precision();
    }

    void alu(u32 n) {
        for (u32 k = 0; k < n; ++k) {
            if (rng_.chance(dense_ ? 21 : 6)) {
                // A flag test around one instruction.
                const std::string skip = label();
                ins("mov r8, r0");
                ins(fmt("tst #%u, r0", 1u << rng_.below(8)));
                ins(std::string(rng_.chance(50) ? "bt " : "bf ") + skip);
                ins(rng_.chance(50) ? fmt("add #%d, r8", static_cast<int>(rng_.below(120)) + 1) : "not r8, r8");
                put(skip);
                continue;
            }
            switch (rng_.below(14)) {
            case 0: ins(fmt("add #%d, r8", static_cast<int>(rng_.below(255)) - 127)); break;
            case 1:
                ins("mov.l " + lit(rng_.word()) + ", r1");
                ins("xor r1, r8");
                break;
            case 2:
                ins("mov r8, r1");
                ins("shll2 r1");
                ins("add r1, r8");
                break;
            case 3:
                ins("mov r8, r1");
                ins("shlr8 r1");
                ins("xor r1, r8");
                break;
            case 4:
                ins("mov.l " + lit(rng_.word() | 1u) + ", r1");
                ins("mul.l r1, r8");
                ins("sts macl, r8");
                break;
            case 5:
                ins("mov r8, r1");
                ins("rotl r1");
                ins("rotl r1");
                ins("sub r1, r8");
                break;
            case 6:
                ins("mov r8, r1");
                ins(fmt("mov #%d, r2", static_cast<int>(rng_.below(17)) - 8));
                ins("shad r2, r1");
                ins("add r1, r8");
                break;
            case 7:
                ins("mov.l " + lit(rng_.word()) + ", r1");
                ins("dmulu.l r1, r8");
                ins("sts mach, r2");
                ins("add r2, r8");
                break;
            case 8:
                ins("mov r8, r1");
                ins("extu.b r1, r1");
                ins("add r1, r8");
                ins("exts.w r8, r2");
                ins("xor r2, r8");
                break;
            case 9: {
                const std::string skip = label();
                ins("mov.l " + lit(rng_.word()) + ", r1");
                ins(rng_.chance(50) ? "cmp/hi r1, r8" : "cmp/gt r1, r8");
                ins(std::string(rng_.chance(50) ? "bt" : "bf") + " " + skip);
                ins(fmt("add #%d, r8", static_cast<int>(rng_.below(100)) + 1));
                ins("not r8, r8");
                put(skip);
                break;
            }
            case 10:
                ins("clrt");
                ins("mov.l " + lit(rng_.word()) + ", r1");
                ins("addc r1, r8");
                ins("movt r2");
                ins("add r2, r8");
                break;
            case 11:
                ins("mov r8, r1");
                ins("swap.b r1, r1");
                ins("swap.w r1, r2");
                ins("xtrct r2, r8");
                break;
            case 12:
                ins("mov r8, r1");
                ins("neg r1, r1");
                ins("mov #3, r2");
                ins("and r8, r2");
                ins("shld r2, r1");
                ins("or r1, r8");
                break;
            default:
                ins("mov r8, r1");
                ins("shlr r1");
                ins("movt r2");
                ins("subc r2, r8");
                break;
            }
        }
    }

    // Index into the data area from the accumulator into R0 (a multiple of 4).
    void data_index() {
        ins("mov r8, r0");
        if (rng_.chance(50)) ins("shlr8 r0");
        ins("and #255, r0");
        ins("shll2 r0");
    }

    void memory() {
        data_index();
        switch (rng_.below(5)) {
        case 0:
            ins("mov.l @(r0,r11), r1");
            ins("add r1, r8");
            ins("mov.l r8, @(r0,r11)");
            break;
        case 1:
            ins("mov.w @(r0,r11), r1");
            ins("xor r1, r8");
            ins("mov.w r8, @(r0,r11)");
            break;
        case 2:
            ins("mov.b @(r0,r11), r1");
            ins("sub r1, r8");
            ins("mov.b r8, @(r0,r11)");
            break;
        case 3: {
            const u32 d = rng_.below(16) * 4;
            ins(fmt("mov.l @(%u,r11), r1", d));
            ins("add r1, r8");
            ins(fmt("mov.l r8, @(%u,r11)", (d + 8) % 64));
            break;
        }
        default:
            // Through the stack: push, work, pop.
            ins("mov.l r8, @-r15");
            ins("mov.l @(r0,r11), r1");
            ins("mov.l @r15+, r2");
            ins("add r2, r1");
            ins("mov.l r1, @(r0,r11)");
            ins("xor r1, r8");
            break;
        }
    }

    void loop() {
        const std::string head = label();
        const u32 n = 2 + rng_.below(24);
        if (rng_.chance(50)) {
            // A walk over the data area.
            ins("mov r11, r2");
            ins(fmt("mov #%u, r9", n));
            put(head);
            ins("mov.l @r2+, r1");
            ins("add r1, r8");
            if (rng_.chance(50)) ins("mov.l r8, @(60,r2)");
            ins("mov r8, r1");
            ins("shll2 r1");
            ins("xor r1, r8");
            ins("dt r9");
            ins("bf " + head);
        } else {
            ins(fmt("mov #%u, r9", n));
            put(head);
            alu(1 + rng_.below(3));
            ins("dt r9");
            ins("bf " + head);
        }
    }

    void call() {
        const std::string skip = label();
        ins("tst r10, r10");
        ins("bt " + skip);
        ins("mov r8, r4");
        ins("mov r10, r5");
        ins("add #-1, r5");
        switch (rng_.below(10)) {
        case 0:
        case 1:
            // Through the image's pointer table.
            ins("mov.l " + lit("function_table") + ", r1");
            ins("mov r8, r0");
            ins(fmt("and #%u, r0", std::min<u32>(63, table_size_ - 1)));
            ins("shll2 r0");
            ins("mov.l @(r0,r1), r1");
            ins("jsr @r1");
            ins("nop");
            break;
        case 2:
            ins("mov.l " + lit(rng_.chance(50) ? kVectorGeneral : kVectorInterrupt) + ", r1");
            ins("jsr @r1");
            ins("nop");
            break;
        case 3:
            ins("mov.l " + lit(kRamRoutine) + ", r1");
            ins("jsr @r1");
            ins("mov r11, r5");
            break;
        default:
            ins("mov.l " + lit(fmt("fn_%d", pick_callee())) + ", r1");
            ins("jsr @r1");
            ins("nop");
            break;
        }
        ins(rng_.chance(50) ? "add r0, r8" : "xor r0, r8");
        put(skip);
    }

    // Jump tables: the shape of the translator's first pattern, and gcc's
    // (word entries scaled by ADD, signed and unsigned byte entries; the
    // bound tested in the same block, in the block before, or a mask).
    void switch_table() {
        const u32 shape = rng_.below(100);
        if (shape < 35) return classic_switch();
        const bool bytes = shape >= 83;
        const bool unsigned_bytes = shape >= 91;
        const bool masked = shape >= 75 && shape < 83;
        const bool bound_before = (shape >= 60 && shape < 75) || (unsigned_bytes && rng_.chance(50));
        const u32 cases = masked ? 8 : 3 + rng_.below(4);
        const int ri = std::array<int, 3>{2, 6, 7}[rng_.below(3)];
        const int rd = rng_.chance(50) ? ri : 1;
        const std::string def = label(), base = label(), table = label(), end = label(), tab = label();
        std::vector<std::string> targets;
        for (u32 k = 0; k < cases; ++k) targets.push_back(label());
        ins("mov r8, r0");
        ins(rng_.chance(50) ? "shlr2 r0" : "shlr8 r0");
        ins("and #7, r0");
        ins(fmt("mov r0, r%d", ri));
        if (!masked) {
            ins(fmt("mov #%u, r3", cases - 1));
            ins(fmt("cmp/hi r3, r%d", ri));
            if (bound_before) {
                ins("bf " + tab);
                ins("bra " + def);
                ins("nop");
                put(tab);
            } else {
                ins("bt " + def);
            }
        }
        ins("mova " + table + ", r0");
        if (!bytes) ins(fmt("add r%d, r%d", ri, ri));
        ins(fmt("mov.%c @(r0,r%d), r%d", bytes ? 'b' : 'w', ri, rd));
        if (unsigned_bytes) ins(fmt("extu.b r%d, r%d", rd, rd));
        ins(fmt("braf r%d", rd));
        const u32 slot = rng_.below(10);
        ins(slot < 7 ? "nop" : slot < 9 ? "mov r8, r3" : fmt("mov #0, r%d", rd));
        put(base);
        ins(".align 2");
        put(table);
        // Entries may repeat a case.
        for (u32 k = 0; k < cases; ++k) {
            const u32 t = rng_.chance(15) ? rng_.below(cases) : k;
            ins((bytes ? ".byte " : ".word ") + targets[t] + " - " + base);
        }
        ins(".align 1");
        // Byte entries reach only the cases just after the table; the
        // default comes after them.
        if (!bytes) {
            put(def);
            alu(1);
            ins("bra " + end);
            ins("nop");
        }
        for (u32 k = 0; k < cases; ++k) {
            put(targets[k]);
            alu(bytes && !unsigned_bytes ? 1 : 1 + rng_.below(2));
            ins("bra " + end);
            ins("nop");
        }
        if (bytes) {
            put(def);
            alu(1);
        }
        put(end);
    }

    void classic_switch() {
        const u32 cases = 3 + rng_.below(4);
        const std::string def = label(), base = label(), table = label(), end = label();
        std::vector<std::string> targets;
        for (u32 k = 0; k < cases; ++k) targets.push_back(label());
        ins("mov r8, r0");
        ins(rng_.chance(50) ? "shlr2 r0" : "shlr8 r0");
        ins("and #7, r0");
        ins("mov r0, r6");
        ins(fmt("mov #%u, r1", cases - 1));
        ins("cmp/hi r1, r6");
        ins("bt " + def);
        ins("shll r6");
        ins("mov r6, r2");
        ins("mova " + table + ", r0");
        ins("mov.w @(r0,r2), r0");
        ins("braf r0");
        ins("nop");
        put(base);
        for (u32 k = 0; k < cases; ++k) {
            put(targets[k]);
            alu(1 + rng_.below(2));
            ins("bra " + end);
            ins("nop");
        }
        put(def);
        alu(1);
        ins("bra " + end);
        ins("nop");
        ins(".align 2");
        put(table);
        // Entries may repeat a case.
        for (u32 k = 0; k < cases; ++k) {
            const u32 t = rng_.chance(15) ? rng_.below(cases) : k;
            ins(".word " + targets[t] + " - " + base);
        }
        put(end);
    }

    void single_precision() {
        ins("mov.l " + lit(0u) + ", r1");
        ins("lds r1, fpscr");
        ins("mov r8, r1");
        ins("extu.w r1, r1");
        ins("lds r1, fpul");
        ins("float fpul, fr0");
        const u32 ops = 2 + rng_.below(5);
        for (u32 k = 0; k < ops; ++k) {
            switch (rng_.below(8)) {
            case 0:
                ins("mova " + lit(float_bits(0.25f + rng_.below(300) / 100.0f)) + ", r0");
                ins("fmov.s @r0, fr1");
                ins("fmul fr1, fr0");
                break;
            case 1:
                ins("mova " + lit(float_bits(1.0f + rng_.below(900))) + ", r0");
                ins("fmov.s @r0, fr1");
                ins("fadd fr1, fr0");
                break;
            case 2:
                ins("fldi1 fr2");
                ins("fadd fr2, fr2");
                ins("fdiv fr2, fr0");
                break;
            case 3:
                ins("fabs fr0");
                ins("fsqrt fr0");
                break;
            case 4:
                ins("fmov fr0, fr3");
                ins("fneg fr3");
                ins("fsub fr3, fr0");
                break;
            case 5: {
                ins("mov.l " + lit(fmt("fn_%d", leaves_[rng_.below(static_cast<u32>(leaves_.size()))])) + ", r1");
                ins("jsr @r1");
                ins("nop");
                break;
            }
            case 6: {
                // Through the data area.
                data_index();
                ins("fmov.s fr0, @(r0,r11)");
                ins("fmov.s @(r0,r11), fr4");
                ins("fadd fr4, fr0");
                break;
            }
            default:
                ins("fldi1 fr5");
                ins("fcmp/gt fr5, fr0");
                ins("movt r2");
                ins("add r2, r8");
                break;
            }
        }
        ins("ftrc fr0, fpul");
        ins("sts fpul, r1");
        ins("add r1, r8");
        ins("mov.l " + lit(0x00080000u) + ", r1");
        ins("lds r1, fpscr");
    }

    void double_precision() {
        ins("mov r8, r1");
        ins("extu.w r1, r1");
        ins("lds r1, fpul");
        ins("float fpul, dr0");
        const u32 ops = 2 + rng_.below(5);
        for (u32 k = 0; k < ops; ++k) {
            switch (rng_.below(9)) {
            case 0:
                ins(fmt("mov #%u, r2", 3 + rng_.below(100)));
                ins("lds r2, fpul");
                ins("float fpul, dr2");
                ins("fmul dr2, dr0");
                break;
            case 1:
                ins(fmt("mov #%u, r2", 3 + rng_.below(100)));
                ins("lds r2, fpul");
                ins("float fpul, dr2");
                ins("fdiv dr2, dr0");
                break;
            case 2:
                ins("fabs dr0");
                ins("fsqrt dr0");
                break;
            case 3:
                ins("mov.l " + lit(float_bits(1.5f + rng_.below(50))) + ", r1");
                ins("lds r1, fpul");
                ins("fcnvsd fpul, dr4");
                ins("fadd dr4, dr0");
                break;
            case 4: {
                // Pair moves with SZ set (FSCHG is illegal under PR = 1): a
                // double through DR6 into the data, read back as two words. Only
                // the round trip is looked at, which is the same whichever half
                // of a pair a machine puts at the lower address.
                const std::string l = label();
                ins("mova " + l + ", r0");
                ins("mov r11, r3");
                ins(fmt("add #%u, r3", 8 * rng_.below(15)));
                ins("mov.l " + lit(0x00180000u) + ", r1");
                ins("lds r1, fpscr");
                ins("fmov @r0, dr6");
                ins("fmov dr6, @r3");
                ins("mov.l " + lit(0x00080000u) + ", r1");
                ins("lds r1, fpscr");
                ins("mov.l @r3, r1");
                ins("mov.l @(4,r3), r2");
                ins("xor r1, r8");
                ins("add r2, r8");
                const std::string after = label();
                ins("bra " + after);
                ins("nop");
                ins(".align 3");
                put(l);
                const double v = 0.125 * (1 + rng_.below(1000));
                u64 bits;
                __builtin_memcpy(&bits, &v, 8);
                ins(fmt(".long 0x%08X, 0x%08X", static_cast<u32>(bits >> 32), static_cast<u32>(bits)));
                put(after);
                break;
            }
            case 5:
                ins("fmov fr0, fr8");
                ins("fmov fr1, fr9");
                ins("fneg dr8");
                ins("fcmp/gt dr8, dr0");
                ins("movt r2");
                ins("add r2, r8");
                break;
            case 6:
                // A double made a float and back, as gcc converts.
                ins("fcnvds dr0, fpul");
                ins("fcnvsd fpul, dr0");
                break;
            case 7:
                // The float's bits into the accumulator.
                ins("fcnvds dr0, fpul");
                ins("sts fpul, r1");
                ins("xor r1, r8");
                break;
            default:
                ins("mov #1, r2");
                ins("lds r2, fpul");
                ins("float fpul, dr10");
                ins("fcmp/eq dr10, dr0");
                ins("movt r2");
                ins("sub r2, r8");
                break;
            }
        }
        ins("fabs dr0");
        ins("mov.l " + lit(float_bits(2.0e9f)) + ", r1");  // below 2^31
        ins("lds r1, fpul");
        ins("fcnvsd fpul, dr2");
        const std::string in_range = label();
        ins("fcmp/gt dr0, dr2");
        ins("bt " + in_range);
        ins("fmov dr2, dr0");
        put(in_range);
        ins("ftrc dr0, fpul");
        ins("sts fpul, r1");
        ins("add r1, r8");
    }

    Rng rng_;
    int count_;
    u32 guard_;
    bool dense_;
    std::vector<Plan> plans_;
    std::vector<int> leaves_, callable_;
    u32 table_size_ = 1;  // entries of the function table, a power of two
    std::ostringstream o_;
    std::string deferred_;  // a hidden function placed after the next function
    std::vector<std::pair<std::string, std::string>> pool_;
    int cur_ = 0;
    size_t bytes_ = 0, pool_since_ = 0;
    int next_label_ = 0;
};

int usage() {
    std::fprintf(stderr,
                 "usage: quarl_titlegen image --seed N --functions N --number K --out FILE.S\n"
                 "       quarl_titlegen game --resident-nm FILE --image NM_FILE [--image NM_FILE] --out FILE.toml\n");
    return 2;
}

// Addresses of the text symbols of an nm listing ("ADDRESS TYPE NAME").
std::map<std::string, u32> text_symbols(const std::string& path, bool& ok) {
    std::map<std::string, u32> out;
    std::ifstream f(path);
    ok = static_cast<bool>(f);
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string a, t, name;
        if (!(in >> a >> t >> name) || (t != "T" && t != "t")) continue;
        out[name] = static_cast<u32>(std::strtoul(a.c_str(), nullptr, 16));
    }
    return out;
}

std::string fmt_hex(u32 v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream o(path, std::ios::binary | std::ios::trunc);
    o << text;
    return static_cast<bool>(o);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string mode = argv[1];
    std::string out, resident;
    std::vector<std::string> images;
    u64 seed = 1;
    long functions = 0;
    long number = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[++i] : nullptr;
        if (!v) return usage();
        if (a == "--out")
            out = v;
        else if (a == "--seed")
            seed = std::strtoull(v, nullptr, 0);
        else if (a == "--functions")
            functions = std::strtol(v, nullptr, 0);
        else if (a == "--number")
            number = std::strtol(v, nullptr, 0);
        else if (a == "--resident-nm")
            resident = v;
        else if (a == "--image")
            images.push_back(v);
        else
            return usage();
    }
    if (out.empty()) return usage();
    if (mode == "image") {
        if (functions < 8 || functions > 100000 || number < 1 || number > 9) return usage();
        if (!write_file(
                out, Writer(seed, static_cast<int>(functions), Writer::guard_of(static_cast<int>(number)), number == 1)
                         .run())) {
            std::fprintf(stderr, "titlegen: cannot write %s\n", out.c_str());
            return 1;
        }
        return 0;
    }
    if (mode != "game" || resident.empty() || images.empty()) return usage();
    bool ok = true;
    const auto res = text_symbols(resident, ok);
    const char* needed[] = {"_start", "vector_source", "vector_source_end", "ram_source", "ram_source_end"};
    for (const char* n : needed)
        if (!ok || !res.count(n)) {
            std::fprintf(stderr, "titlegen: %s: no text symbol %s\n", resident.c_str(), n);
            return 1;
        }
    // The resident part's functions, without the code that runs only where it is copied.
    std::string syms;
    for (const auto& [name, a] : res)
        if ((a < res.at("vector_source") || a > res.at("ram_source_end")) && !name.ends_with("_end"))
            syms += fmt_hex(a) + " " + name + "\n";
    const std::string syms_path = (std::filesystem::path(out).parent_path() / "resident.syms").string();
    if (!write_file(syms_path, syms)) {
        std::fprintf(stderr, "titlegen: cannot write %s\n", syms_path.c_str());
        return 1;
    }
    std::string t = "# Generated by quarl_titlegen. Do not edit.\n";
    t += "[binary]\npath = \"resident.bin\"\nload_address = 0x0C010000\n";
    t += "entry = " + std::to_string(res.at("_start")) + "\n\n";
    t += "[functions]\nsymbols = \"resident.syms\"\npointers = false\nsweep = false\n\n";
    // The vector-area code the resident part copies to 0x0C000100 (handlers
    // at 0x100, 0x400 and 0x600) and the routine it copies to 0x0C700000,
    // whose literals are read where it runs.
    t += "[[relocations]]\nsource = " + std::to_string(res.at("vector_source")) +
         "\nsize = " + std::to_string(res.at("vector_source_end") - res.at("vector_source")) +
         "\ndest = 0x0C000100\nentries = [0x0C000100, 0x0C000400, 0x0C000600]\n\n";
    t += "[[relocations]]\nsource = " + std::to_string(res.at("ram_source")) +
         "\nsize = " + std::to_string(res.at("ram_source_end") - res.at("ram_source")) +
         "\ndest = 0x0C700000\nno_fold = true\n\n";
    for (size_t k = 0; k < images.size(); ++k) {
        const auto syms = text_symbols(images[k], ok);
        if (!ok || !syms.count("image_start") || !syms.count("image_end")) {
            std::fprintf(stderr, "titlegen: %s: not an image symbol listing\n", images[k].c_str());
            return 1;
        }
        const u32 base = syms.at("image_start");
        std::vector<u32> entries;
        for (const auto& [name, a] : syms)
            if (name.rfind("fn_", 0) == 0 || name == "image_main") entries.push_back(a);
        std::sort(entries.begin(), entries.end());
        t += "[[relocations]]\nimage = \"image" + std::to_string(k + 1) +
             ".bin\"\nsource = 0\nsize = " + std::to_string(syms.at("image_end") - base) +
             "\ndest = " + std::to_string(base) + "\noverlay = true\nguard_address = " + std::to_string(base) +
             "\nguard_value = " + std::to_string(Writer::guard_of(static_cast<int>(k + 1))) + "\nentries = [";
        for (size_t e = 0; e < entries.size(); ++e)
            t += (e ? (e % 8 ? ", " : ",\n  ") : "") + std::to_string(entries[e]);
        t += "]\n\n";
    }
    if (!write_file(out, t)) {
        std::fprintf(stderr, "titlegen: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}
