// The hooks a translated SH-4 test program runs under: the Linux write and
// exit system calls through TRAPA #0x17 (r3 = call number), the same calls
// the programs make under qemu-sh4, and no cycle limit; a program that sets
// an interval timer and a SIGALRM handler gets the handler called at the
// timer's period of guest cycles. The differential tests, the title-sized
// program's test and the benchmarks share them.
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
    void service(sh4::Context& c, Memory& m) override {
        ++services;
        if (alarm_every != 0 && c.cycles >= next_alarm) {
            next_alarm = c.cycles + alarm_every;
            sh4::set_cycle_limit(c, limit());
            deliver_alarm(c, m);
        }
        sh4::set_cycle_limit(c, limit());
    }
    void trapa(sh4::Context& c, Memory& m, u32 imm) override {
        if (imm != 0x17) throw std::runtime_error("unexpected trapa");
        switch (c.r[3]) {
        case 1: throw ProgramExit{c.r[4]};
        case 4:
            for (u32 k = 0; k < c.r[6]; ++k) output.push_back(static_cast<char>(m.read8(c.r[5] + k)));
            c.r[0] = c.r[6];
            return;
        case 104:  // setitimer(ITIMER_REAL, new, old): the interval, as cycles
            if (c.r[4] != 0 || c.r[6] != 0) throw std::runtime_error("unexpected setitimer");
            alarm_every = u64{m.read32(c.r[5] + 4)} * kCyclesPerMicrosecond;
            next_alarm = c.cycles + u64{m.read32(c.r[5] + 12)} * kCyclesPerMicrosecond;
            sh4::set_cycle_limit(c, limit());
            c.r[0] = 0;
            return;
        case 174:  // rt_sigaction(SIGALRM, action, 0, 8): the handler, no flags
            if (c.r[4] != kSigAlrm || c.r[6] != 0 || m.read32(c.r[5] + 4) != 0)
                throw std::runtime_error("unexpected rt_sigaction");
            alarm_handler = m.read32(c.r[5]);
            c.r[0] = 0;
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
    // Service at every check (entry and backward branch): every pass of
    // every loop runs, none is passed over.
    bool stepping = false;

private:
    u64 limit() const { return stepping ? 0 : alarm_every != 0 ? next_alarm : ~0ull; }
    static constexpr u32 kSigAlrm = 14;
    static constexpr u64 kCyclesPerMicrosecond = 200;
    // The handler runs as a signal's does: between two instructions, on the
    // stack below the interrupted code's, with every register given back.
    void deliver_alarm(sh4::Context& c, Memory& m) {
        if (alarm_handler == 0) return;
        const sh4::Context interrupted = c;
        c.r[4] = kSigAlrm;
        c.r[15] = (c.r[15] - 256) & ~7u;
        sh4::call_guest(c, m, alarm_handler);
        const u64 cycles = c.cycles;
        c = interrupted;
        c.cycles = cycles;
    }
    u32 alarm_handler = 0;
    u64 alarm_every = 0;
    u64 next_alarm = 0;
};

// The hooks of translated functions that a test calls directly: nothing they
// run may trap or return from an exception, and every call they make must
// have been translated.
class DirectCallHooks : public sh4::Hooks {
public:
    void service(sh4::Context& c, Memory&) override { sh4::set_cycle_limit(c, ~0ull); }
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
