#include "tools/translator/decoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "tests/run_program.h"

namespace quarl::xlat {
namespace {

TEST(Decoder, EveryOperationHasAMnemonic) {
    for (int op = 0; op < static_cast<int>(Op::Count); ++op) EXPECT_NE(mnemonic(static_cast<Op>(op)), nullptr) << op;
}

TEST(Decoder, FieldsAndImmediates) {
    struct Case {
        u16 word;
        Op op;
        int n, m;
        s32 imm;
    };
    const Case cases[] = {
        {0xE0FF, Op::MOVI, 0, 0, -1},                                       // MOV #-1,R0 sign-extends
        {0xC9F9, Op::ANDI, 0, 0, 0xF9},                                     // AND #imm zero-extends
        {0x88E9, Op::CMPEQI, 0, 0, -23},                                    // CMP/EQ #imm sign-extends
        {0x8BFE, Op::BF, 0, 0, -4},                                         // branch displacement in bytes
        {0xAFFE, Op::BRA, 0, 0, -4},      {0x5123, Op::MOVLL4, 1, 2, 12},   // long displacement x4
        {0x8512, Op::MOVWL4, 0, 1, 4},                                      // word displacement x2
        {0x4F22, Op::STSMPR, 15, 0, 0},   {0x43F3, Op::STCMBANK, 3, 7, 0},  // STC.L R7_BANK,@-R3
        {0x4FB7, Op::LDCMBANK, 15, 3, 0}, {0x0323, Op::BRAF, 0, 3, 0},     {0xF0FD, Op::FSCA, 0, 0, 0},
        {0xF3FD, Op::FSCHG, 0, 0, 0},     {0xFBFD, Op::FRCHG, 0, 0, 0},    {0xF9FD, Op::FTRV, 8, 0, 0},
        {0xF6ED, Op::FIPR, 4, 8, 0},      {0x403A, Op::Invalid, 0, 0, 0},  // LDC Rm,SGR is not an SH-4 form
        {0x4036, Op::Invalid, 0, 0, 0},                                    // nor LDC.L @Rm+,SGR
        {0x0000, Op::Invalid, 0, 0, 0},   {0xFFFF, Op::Invalid, 0, 0, 0},  {0x8C0F, Op::Invalid, 0, 0, 0},
        {0x0063, Op::Invalid, 0, 0, 0},  // SH-4A MOVLI.L
        {0xF7FD, Op::Invalid, 0, 0, 0},  // SH-4A FPCHG
        {0x40A9, Op::Invalid, 0, 0, 0},  // SH-4A MOVUA
    };
    for (const Case& c : cases) {
        const Insn i = decode(c.word);
        EXPECT_EQ(i.op, c.op) << std::hex << c.word;
        if (c.op == Op::Invalid) continue;
        EXPECT_EQ(i.n, c.n) << std::hex << c.word;
        EXPECT_EQ(i.m, c.m) << std::hex << c.word;
        EXPECT_EQ(i.imm, c.imm) << std::hex << c.word;
    }
}

TEST(Decoder, PcRelativeAddresses) {
    // MOVA at 0x0C02420C with disp 0x21 gives 0x0C024294.
    EXPECT_EQ(pc_relative_address(decode(0xC721), 0x0C02420C), 0x0C024294u);
    // MOV.W literal: PC + 4 + disp*2, no alignment.
    EXPECT_EQ(pc_relative_address(decode(0x9102), 0x0C010002), 0x0C01000Au);
    // MOV.L literal: (PC & ~3) + 4 + disp*4.
    EXPECT_EQ(pc_relative_address(decode(0xD101), 0x0C010002), 0x0C010008u);
}

// The registers a row says it reads against what its shape reads: every
// base, index and stored register, and for a statement of regular shape
// exactly the registers that statement reads (in a text, $n or R0 not
// being assigned, and $m). A register missing here would let a pass
// treat a value as unused or unchanged from pass to pass.
TEST(Instructions, ReadsAgreeWithTheShapes) {
    auto reg = [](Reg r) {
        return r == Reg::Rn ? Regs::Rn : r == Reg::Rm ? Regs::Rm : r == Reg::Both ? Regs::Rn | Regs::Rm : Regs::None;
    };
    // Whether a text reads a name: some use of it that is no plain assignment.
    auto reads_name = [](std::string_view text, std::string_view name) {
        for (size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1))
            if (text.substr(at + name.size(), 3) != " = ") return true;
        return false;
    };
    for (size_t k = 0; k < std::size(kInsns); ++k) {
        const InsnFacts& f = kInsns[k];
        const std::string row = std::string(f.mnemonic) + " " + f.operands;
        EXPECT_FALSE(has(f.reads, Regs::Bank)) << row;
        Regs access = Regs::None;
        if (f.mem != Mem::None) {
            access = reg(f.base);
            if (f.addr == Addr::R0Reg || f.addr == Addr::R0Gbr) access = access | Regs::R0;
            if (f.mem == Mem::Write && f.data != Reg::None)
                access = access | (f.data == Reg::R0 ? Regs::R0 : reg(f.data));
        }
        EXPECT_EQ(static_cast<u8>(f.reads) & static_cast<u8>(access), static_cast<u8>(access)) << row;
        const std::string_view text = f.text;
        const bool assigns = text == "=";
        std::optional<Regs> exact;
        switch (f.shape) {
        case Shape::Text:
            // A statement of nothing (NOP, the cache operations) says nothing.
            if (text == ";") break;
            exact = (reads_name(text, "$n") ? Regs::Rn : Regs::None) |
                    (reads_name(text, "$m") ? Regs::Rm : Regs::None) | (reads_name(text, "R0") ? Regs::R0 : Regs::None);
            break;
        case Shape::Binary: exact = assigns ? Regs::Rm : Regs::Rn | Regs::Rm; break;
        case Shape::Immediate: exact = assigns ? Regs::None : f.data == Reg::R0 ? Regs::R0 : Regs::Rn; break;
        case Shape::Update:
        case Shape::WriteReg:
        case Shape::Push:
        case Shape::Pop: exact = Regs::Rn; break;
        case Shape::Compare: exact = Regs::Rn | Regs::Rm; break;
        case Shape::ReadReg: exact = Regs::None; break;
        case Shape::Store:
        case Shape::StoreDec:
        case Shape::Load: exact = access; break;
        case Shape::None: break;
        }
        if (f.fp != FpShape::None) exact = access;
        if (exact) {
            EXPECT_EQ(static_cast<u8>(f.reads), static_cast<u8>(*exact)) << row;
        }
    }
}

// Every one of the 65,536 words against sh4-linux-gnu-objdump. The only
// differences allowed are the two SGR loads that objdump's sh4 table also
// accepts (they are SH-4A forms).
TEST(Decoder, AgreesWithObjdumpOverTheWholeOpcodeSpace) {
    const std::string objdump = QUARL_SH4_OBJDUMP;
    if (objdump.empty() || !std::filesystem::exists(objdump)) GTEST_SKIP() << "no sh4 objdump";
    const auto dir = std::filesystem::temp_directory_path() / ("quarl_decoder_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto bin = dir / "all.bin";
    {
        std::ofstream f(bin, std::ios::binary);
        for (u32 w = 0; w < 0x10000; ++w) {
            const char b[2] = {static_cast<char>(w & 0xFF), static_cast<char>(w >> 8)};
            f.write(b, 2);
        }
    }
    const auto listing = test_support::run_program({objdump, "-D", "-b", "binary", "-m", "sh4", "-EL", bin.string()});
    ASSERT_EQ(listing.status, 0) << listing.err;
    std::map<u32, std::string> theirs;
    std::istringstream lines(listing.out);
    for (std::string line; std::getline(lines, line);) {
        unsigned addr;
        int used = 0;
        if (std::sscanf(line.c_str(), " %x:%n", &addr, &used) != 1 || used == 0) continue;
        std::string rest = line.substr(static_cast<std::size_t>(used));
        // "\tLL HH       \tmnemonic\toperands\n"
        const size_t t1 = rest.find('\t');
        const size_t t2 = rest.find('\t', t1 + 1);
        if (t1 == std::string::npos || t2 == std::string::npos) continue;
        std::string text = rest.substr(t2 + 1);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        theirs[addr] = text;
    }
    std::filesystem::remove_all(dir);
    ASSERT_EQ(theirs.size(), 65536u);
    int mismatches = 0, allowed = 0;
    for (u32 w = 0; w < 0x10000; ++w) {
        std::string ours = disassemble(decode(static_cast<u16>(w)), w * 2);
        while (!ours.empty() && ours.back() == '\t') ours.pop_back();
        std::string ref = theirs[w * 2];
        // objdump adds the literal's contents as a comment; the decoder names
        // the literal's address only.
        if (const size_t bang = ref.find("\t! "); bang != std::string::npos) ref.resize(bang);
        while (!ref.empty() && ref.back() == '\t') ref.pop_back();
        if (ours == ref) continue;
        if ((w & 0xF0FF) == 0x403A || (w & 0xF0FF) == 0x4036) {
            EXPECT_EQ(decode(static_cast<u16>(w)).op, Op::Invalid);
            ++allowed;
            continue;
        }
        if (++mismatches <= 20)
            ADD_FAILURE() << std::hex << "word 0x" << w << ": ours '" << ours << "' objdump '" << ref << "'";
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(allowed, 32);
}

}  // namespace
}  // namespace quarl::xlat
