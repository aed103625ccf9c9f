// gcc-built ARMv4 programs on the interpreter, compared with qemu-arm: the
// output bytes, and register by register after every instruction.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>

#include "tests/run_program.h"
#include "tests/runtime/aica/arm7_test_bus.h"

namespace quarl::aica {
namespace {

const std::string kDir = ARM7_PROGRAM_DIR;
const char* const kPrograms[] = {"algo", "arith64", "random"};

// A file that cannot be opened yields an empty vector rather than an error.
std::vector<u8> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// What the program prints on its standard output.
std::string output_of(const std::vector<std::string>& args) { return test_support::run_program(args).out; }

// The path is fixed at build time, so access checks that the file is still there and executable
// when the tests run.
bool have_qemu() { return std::string(ARM7_QEMU).size() > 0 && access(ARM7_QEMU, X_OK) == 0; }

// A core with its own RAM, holding the monitor at address 0, where the exception vectors are, and
// the program at 0x10000. An svc or undefined instruction therefore enters the monitor, which
// reports to the bus through its syscall block. The bus is declared before the core because the
// core is built with its address.
struct Machine {
    test::FakeArmBus bus;
    Arm7 cpu{&bus};
    explicit Machine(const std::string& program) {
        cpu.reset();
        bus.load(0, read_file(kDir + "/monitor.bin"));
        bus.load(0x10000, read_file(kDir + "/" + program + ".bin"));
        cpu.set_running(true);
    }
};

// Mnemonics of instructions the interpreter treats as undefined, with any
// condition suffix ("ldrhi" is a conditional ldr and stays allowed).
bool forbidden_mnemonic(const std::string& m) {
    static const char* const kNames[] = {"bx",  "blx", "ldrh", "strh", "ldrd", "strd",
                                         "cdp", "ldc", "stc",  "mcr",  "mrc"};
    static const char* const kConds[] = {"",   "eq", "ne", "cs", "cc", "mi", "pl", "vs",
                                         "vc", "hi", "ls", "ge", "lt", "gt", "le", "al"};
    // What follows a matching name must be exactly a condition. "ldrhi" starts with "ldrh" but
    // leaves "i", so it passes as allowed, while "ldrhhi" leaves "hi" and is caught.
    for (const char* name : kNames) {
        const std::string n = name;
        if (m.compare(0, n.size(), n) != 0) continue;
        std::string rest = m.substr(n.size());
        if (!rest.empty() && rest[0] == 'l' && (n == "ldc" || n == "stc")) rest.erase(0, 1);
        for (const char* c : kConds) {
            if (rest == c) return true;
        }
    }
    return false;
}

TEST(Arm7ProgramGate, RecognisesForbiddenMnemonics) {
    for (const char* m : {"bx", "bxeq", "ldrh", "ldrhhi", "strh", "mcr", "ldcl", "blx"}) {
        EXPECT_TRUE(forbidden_mnemonic(m)) << m;
    }
    for (const char* m : {"ldrhi", "strhi", "ldr", "bl", "bne", "ldrsh", "ldrsb", "mrs"}) {
        EXPECT_FALSE(forbidden_mnemonic(m)) << m;
    }
}

class Programs : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the tests below can assume the
        // program files were built.
        if (!ARM7_HAVE_PROGRAMS) GTEST_SKIP() << "no ARM cross compiler";
    }
};

TEST_P(Programs, ContainNoInstructionTheInterpreterTreatsAsUndefined) {
    if (std::string(ARM7_OBJDUMP).empty()) GTEST_SKIP() << "no objdump";
    const std::string listing = output_of({ARM7_OBJDUMP, "-d", kDir + "/" + GetParam() + ".elf"});
    // Without this check an empty listing would pass, since the loop would have no line to test.
    ASSERT_FALSE(listing.empty());
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        // "   10000:\te3a00000 \tmov\tr0, #0": the mnemonic is the third field.
        const size_t a = line.find('\t');
        // A line without a first tab must not reach the second search: npos + 1 wraps to 0 and
        // would search from the start of the line.
        const size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
        if (b == std::string::npos) continue;
        const size_t e = line.find_first_of("\t ", b + 1);
        const std::string m = line.substr(b + 1, e == std::string::npos ? e : e - b - 1);
        EXPECT_FALSE(forbidden_mnemonic(m)) << line;
    }
}

TEST_P(Programs, OutputMatchesQemuByteForByte) {
    Machine m(GetParam());
    // The limit is 400000 * 512 = 204.8 million cycles, so a program that hangs ends in a failed
    // assertion instead of an endless loop.
    for (int slices = 0; slices < 400000 && !m.bus.done; ++slices) m.cpu.run(512);
    ASSERT_TRUE(m.bus.done) << "program did not finish; pc " << std::hex << m.cpu.fetch_pc();
    // The bus sets done for a fault as well as for a normal exit, so finishing alone does not show
    // success. The exit code starts at -1, so the 0 below must come from an exit call.
    ASSERT_FALSE(m.bus.faulted) << "undefined instruction at " << std::hex << m.bus.fault_address;
    EXPECT_EQ(m.bus.exit_code, 0);
    EXPECT_GT(m.bus.output.size(), 0u);
    EXPECT_EQ(m.cpu.undefined_count, 0u);

    // The checks above need no reference and have already run; just the comparison is skipped.
    if (!have_qemu()) GTEST_SKIP() << "qemu-arm not found";
    const std::string ref = output_of({ARM7_QEMU, "-cpu", "sa1110", kDir + "/" + GetParam() + ".elf"});
    const std::string ours(m.bus.output.begin(), m.bus.output.end());
    EXPECT_EQ(ours.size(), ref.size());
    EXPECT_TRUE(ours == ref) << "outputs differ";
}

struct TraceState {
    u32 r[16];
    u32 psr;
};

// qemu's -d cpu log: R00..R15 in four lines, then PSR, before each instruction.
std::vector<TraceState> read_trace(const std::string& path) {
    std::vector<TraceState> states;
    std::ifstream f(path);
    std::string line;
    TraceState s{};
    int have = 0;
    while (std::getline(f, line)) {
        if (line.rfind("R00=", 0) == 0 || line.rfind("R04=", 0) == 0 || line.rfind("R08=", 0) == 0 ||
            line.rfind("R12=", 0) == 0) {
            std::istringstream in(line);
            std::string item;
            while (in >> item) {
                // A register token is "R", two digits, "=" and eight hex digits, 12 characters in
                // all. "R13=00001000" gives index 13 and value 0x1000.
                if (item.size() == 12 && item[0] == 'R' && item[3] == '=') {
                    const int idx = std::stoi(item.substr(1, 2));
                    s.r[idx] = static_cast<u32>(std::stoul(item.substr(4), nullptr, 16));
                    ++have;
                }
            }
        } else if (line.rfind("PSR=", 0) == 0) {
            s.psr = static_cast<u32>(std::stoul(line.substr(4, 8), nullptr, 16));
            // PSR closes a state. One that did not collect all 16 registers is dropped, and the
            // count restarts either way.
            if (have == 16) states.push_back(s);
            have = 0;
        }
    }
    return states;
}

TEST_P(Programs, RegistersMatchQemuAfterEveryInstruction) {
    if (!have_qemu()) GTEST_SKIP() << "qemu-arm not found";
    const std::string trace = ::testing::TempDir() + "arm7_trace_" + GetParam() + ".txt";
    // One instruction per translation block, with chaining between blocks off, makes the log hold
    // a state for each instruction rather than for each block.
    test_support::run_program({ARM7_QEMU, "-cpu", "sa1110", "-singlestep", "-d", "cpu,nochain", "-D", trace,
                               kDir + "/" + GetParam() + ".elf"});
    const std::vector<TraceState> states = read_trace(trace);
    std::remove(trace.c_str());
    ASSERT_GT(states.size(), 100u);

    Machine m(GetParam());
    // Run the monitor until the program's first instruction, then step both
    // from the point where the start-up code has made their states equal.
    constexpr u32 kCommon = 0x10040;
    for (int i = 0; i < 1000 && m.cpu.fetch_pc() != kCommon; ++i) {
        // step expects r15 to read as the instruction's address plus 8 and does not get that from
        // its caller by itself, so it is set before each step.
        m.cpu.regs[15] = m.cpu.fetch_pc() + 8;
        m.cpu.step();
    }
    ASSERT_EQ(m.cpu.fetch_pc(), kCommon);
    size_t t = 0;
    while (t < states.size() && states[t].r[15] != kCommon) ++t;
    ASSERT_LT(t, states.size());

    size_t compared = 0;
    for (; t < states.size(); ++t, ++compared) {
        const TraceState& q = states[t];
        ASSERT_EQ(m.cpu.fetch_pc(), q.r[15]) << "after " << compared << " instructions";
        const u32 word = m.bus.get32(q.r[15]);
        // r15 is left out because the fetch address was compared above; regs[15] still holds the
        // value set for the previous step.
        for (int r = 0; r < 15; ++r) {
            ASSERT_EQ(m.cpu.regs[r], q.r[r])
                << "r" << r << " at pc " << std::hex << q.r[15] << " after " << std::dec << compared;
        }
        const u32 nzcv =
            (m.cpu.flag_n << 31) | (m.cpu.flag_z << 30) | (m.cpu.flag_c << 29) | (static_cast<u32>(m.cpu.flag_v) << 28);
        ASSERT_EQ(nzcv, q.psr & 0xF0000000u) << "flags at pc " << std::hex << q.r[15];
        // The mask ignores the condition field, so a conditional svc stops the loop too. Past this
        // point the two sides part: qemu serves the call itself, while this core enters the
        // monitor and runs its instructions.
        if ((word & 0x0F000000u) == 0x0F000000u) break;  // the first svc ends the comparison
        m.cpu.regs[15] = m.cpu.fetch_pc() + 8;
        m.cpu.step();
    }
    EXPECT_GT(compared, 100u);
}

// run takes its instructions from a cache of decoded words; the stepping
// reference decodes each word afresh. Slices of uneven lengths put their ends
// on every kind of instruction.
TEST_P(Programs, SlicesMatchSteppingCycleForCycle) {
    Machine cached(GetParam()), stepped(GetParam());
    // Overshoot carries into the next slice. With a balance of 5, a slice of 1 leaves 4 and runs
    // nothing, then a slice of 37 brings it to -33 and instructions run until it is no longer
    // negative.
    constexpr s32 kSlices[] = {512, 1, 37, 6, 2000, 511};
    u64 slices = 0;
    for (; slices < 2000000 && !cached.bus.done; ++slices) {
        const s32 slice = kSlices[slices % std::size(kSlices)];
        cached.cpu.run(slice);
        test::run_by_steps(stepped.cpu, slice);
        ASSERT_EQ(cached.cpu.instruction_count, stepped.cpu.instruction_count) << "slice " << slices;
        ASSERT_EQ(cached.cpu.cycle_balance, stepped.cpu.cycle_balance) << "slice " << slices;
        ASSERT_EQ(cached.cpu.fetch_pc(), stepped.cpu.fetch_pc()) << "slice " << slices;
        const ArmCheckpoint a = cached.cpu.checkpoint(), b = stepped.cpu.checkpoint();
        ASSERT_TRUE(a.regs == b.regs) << "registers differ after slice " << slices;
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        ASSERT_EQ((std::array{a.flag_n, a.flag_z, a.flag_c, a.flag_v, a.irq_enabled, a.fiq_enabled, a.running}),
                  (std::array{b.flag_n, b.flag_z, b.flag_c, b.flag_v, b.irq_enabled, b.fiq_enabled, b.running}))
            << "slice " << slices;
        ASSERT_EQ(a.mode, b.mode) << "slice " << slices;
    }
    ASSERT_TRUE(cached.bus.done);
    EXPECT_TRUE(stepped.bus.done);
    EXPECT_EQ(cached.bus.output, stepped.bus.output);
    EXPECT_EQ(cached.cpu.swi_count, stepped.cpu.swi_count);
    // Comparing the whole RAM catches a wrong store that no later load brought into a register.
    EXPECT_TRUE(cached.bus.ram == stepped.bus.ram);
}

// The name function labels each test with its program, such as "algo", instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Arm7, Programs, ::testing::ValuesIn(kPrograms),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace quarl::aica
