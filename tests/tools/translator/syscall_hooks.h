// The hooks a translated SH-4 test program runs under: the Linux write and
// exit system calls through TRAPA #0x17 (r3 = call number), the same calls
// the programs make under qemu-sh4, and no cycle limit. The differential
// tests, the title-sized program's test and the benchmarks share them.
#pragma once

#include <stdexcept>
#include <string>

#include "runtime/sh4/hooks.h"
#include "runtime/sh4/context.h"
#include "runtime/sh4/dispatch.h"

namespace quarl::test {

// The program called exit(status).
struct ProgramExit {
    u32 status;
};

class SyscallHooks : public sh4::Hooks {
public:
    void service(sh4::Context& c, Memory&) override {
        ++services;
        c.cycle_limit = ~0ull;
    }
    void trapa(sh4::Context& c, Memory& m, u32 imm) override {
        if (imm != 0x17) throw std::runtime_error("unexpected trapa");
        switch (c.r[3]) {
        case 1: throw ProgramExit{c.r[4]};
        case 4:
            for (u32 k = 0; k < c.r[6]; ++k) output.push_back(static_cast<char>(m.read8(c.r[5] + k)));
            c.r[0] = c.r[6];
            return;
        default: throw std::runtime_error("unexpected system call " + std::to_string(c.r[3]));
        }
    }
    void rte(sh4::Context& c, Memory&) override {
        sh4::set_sr(c, c.ssr);
        c.pc = c.spc;
    }
    void untranslated_call(sh4::Context& c, Memory&, u32 target) override {
        throw UntranslatedCall(target, c.pc,
                               "untranslated call target " + sh4::hex32(target) + " from pc " + sh4::hex32(c.pc));
    }
    void cannot_resume(sh4::Context& c, Memory&, u32 target) override {
        throw UntranslatedCall(target, c.pc, "cannot resume at " + sh4::hex32(target));
    }
    bool in_exception() override { return false; }

    std::string output;
    unsigned services = 0;
};

// The hooks of translated functions that a test calls directly: nothing they
// run may trap or return from an exception, and every call they make must
// have been translated.
class DirectCallHooks : public sh4::Hooks {
public:
    void service(sh4::Context& c, Memory&) override { c.cycle_limit = ~0ull; }
    void trapa(sh4::Context&, Memory&, u32) override { throw std::runtime_error("trapa"); }
    void rte(sh4::Context&, Memory&) override { throw std::runtime_error("rte"); }
    void untranslated_call(sh4::Context& c, Memory&, u32 target) override {
        throw UntranslatedCall(target, c.pc, "untranslated call target " + sh4::hex32(target));
    }
    void cannot_resume(sh4::Context& c, Memory&, u32 target) override {
        throw UntranslatedCall(target, c.pc, "cannot resume at " + sh4::hex32(target));
    }
    bool in_exception() override { return false; }
};

}  // namespace quarl::test
