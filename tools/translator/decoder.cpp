#include "tools/translator/decoder.h"

#include <array>
#include <cstdio>

namespace quarl::xlat {

namespace {

Insn make(Op op, u16 w, int n = 0, int m = 0, s32 imm = 0) {
    Insn i;
    i.op = op;
    i.n = static_cast<u8>(n);
    i.m = static_cast<u8>(m);
    i.imm = imm;
    i.word = w;
    return i;
}

s32 sext8(u32 v) { return static_cast<s32>(static_cast<std::int8_t>(v & 0xFF)); }
s32 sext12(u32 v) { return static_cast<s32>((v & 0xFFF) ^ 0x800) - 0x800; }

Insn decode0(u16 w, int n, int m) {
    const int lo = w & 0xF;
    const int mid = (w >> 4) & 0xF;
    switch (lo) {
    case 0x2:
        switch (mid) {
        case 0x0: return make(Op::STCSR, w, n);
        case 0x1: return make(Op::STCGBR, w, n);
        case 0x2: return make(Op::STCVBR, w, n);
        case 0x3: return make(Op::STCSSR, w, n);
        case 0x4: return make(Op::STCSPC, w, n);
        default:
            if (mid & 0x8) return make(Op::STCBANK, w, n, mid & 7);
            return make(Op::Invalid, w);
        }
    case 0x3:
        switch (mid) {
        case 0x0: return make(Op::BSRF, w, 0, n);
        case 0x2: return make(Op::BRAF, w, 0, n);
        case 0x8: return make(Op::PREF, w, n);
        case 0x9: return make(Op::OCBI, w, n);
        case 0xA: return make(Op::OCBP, w, n);
        case 0xB: return make(Op::OCBWB, w, n);
        case 0xC: return make(Op::MOVCAL, w, n);
        default: return make(Op::Invalid, w);
        }
    case 0x4: return make(Op::MOVBS0, w, n, m);
    case 0x5: return make(Op::MOVWS0, w, n, m);
    case 0x6: return make(Op::MOVLS0, w, n, m);
    case 0x7: return make(Op::MULL, w, n, m);
    case 0x8:
        if (n != 0) return make(Op::Invalid, w);
        switch (mid) {
        case 0x0: return make(Op::CLRT, w);
        case 0x1: return make(Op::SETT, w);
        case 0x2: return make(Op::CLRMAC, w);
        case 0x3: return make(Op::LDTLB, w);
        case 0x4: return make(Op::CLRS, w);
        case 0x5: return make(Op::SETS, w);
        default: return make(Op::Invalid, w);
        }
    case 0x9:
        if (mid == 0x2) return make(Op::MOVT, w, n);
        if (n != 0) return make(Op::Invalid, w);
        if (mid == 0x0) return make(Op::NOP, w);
        if (mid == 0x1) return make(Op::DIV0U, w);
        return make(Op::Invalid, w);
    case 0xA:
        switch (mid) {
        case 0x0: return make(Op::STSMACH, w, n);
        case 0x1: return make(Op::STSMACL, w, n);
        case 0x2: return make(Op::STSPR, w, n);
        case 0x3: return make(Op::STCSGR, w, n);
        case 0x5: return make(Op::STSFPUL, w, n);
        case 0x6: return make(Op::STSFPSCR, w, n);
        case 0xF: return make(Op::STCDBR, w, n);
        default: return make(Op::Invalid, w);
        }
    case 0xB:
        if (n != 0) return make(Op::Invalid, w);
        if (mid == 0x0) return make(Op::RTS, w);
        if (mid == 0x1) return make(Op::SLEEP, w);
        if (mid == 0x2) return make(Op::RTE, w);
        return make(Op::Invalid, w);
    case 0xC: return make(Op::MOVBL0, w, n, m);
    case 0xD: return make(Op::MOVWL0, w, n, m);
    case 0xE: return make(Op::MOVLL0, w, n, m);
    case 0xF: return make(Op::MACL, w, n, m);
    default: return make(Op::Invalid, w);
    }
}

Insn decode4(u16 w, int n, int m) {
    const int lo = w & 0xF;
    const int mid = (w >> 4) & 0xF;
    if (lo == 0xC) return make(Op::SHAD, w, n, m);
    if (lo == 0xD) return make(Op::SHLD, w, n, m);
    if (lo == 0xF) return make(Op::MACW, w, n, m);
    auto by_mid = [&](std::initializer_list<std::pair<int, Op>> list) {
        for (const auto& [k, op] : list)
            if (k == mid) return make(op, w, n);
        return make(Op::Invalid, w);
    };
    switch (lo) {
    case 0x0: return by_mid({{0, Op::SHLL}, {1, Op::DT}, {2, Op::SHAL}});
    case 0x1: return by_mid({{0, Op::SHLR}, {1, Op::CMPPZ}, {2, Op::SHAR}});
    case 0x2:
        return by_mid({{0, Op::STSMMACH},
                       {1, Op::STSMMACL},
                       {2, Op::STSMPR},
                       {3, Op::STCMSGR},
                       {5, Op::STSMFPUL},
                       {6, Op::STSMFPSCR},
                       {0xF, Op::STCMDBR}});
    case 0x3:
        if (mid & 0x8) return make(Op::STCMBANK, w, n, mid & 7);
        return by_mid({{0, Op::STCMSR}, {1, Op::STCMGBR}, {2, Op::STCMVBR}, {3, Op::STCMSSR}, {4, Op::STCMSPC}});
    case 0x4: return by_mid({{0, Op::ROTL}, {2, Op::ROTCL}});
    case 0x5: return by_mid({{0, Op::ROTR}, {1, Op::CMPPL}, {2, Op::ROTCR}});
    case 0x6:
        return by_mid({{0, Op::LDSMMACH},
                       {1, Op::LDSMMACL},
                       {2, Op::LDSMPR},
                       {5, Op::LDSMFPUL},
                       {6, Op::LDSMFPSCR},
                       {0xF, Op::LDCMDBR}});
    case 0x7:
        if (mid & 0x8) return make(Op::LDCMBANK, w, n, mid & 7);
        return by_mid({{0, Op::LDCMSR}, {1, Op::LDCMGBR}, {2, Op::LDCMVBR}, {3, Op::LDCMSSR}, {4, Op::LDCMSPC}});
    case 0x8: return by_mid({{0, Op::SHLL2}, {1, Op::SHLL8}, {2, Op::SHLL16}});
    case 0x9: return by_mid({{0, Op::SHLR2}, {1, Op::SHLR8}, {2, Op::SHLR16}});
    case 0xA:
        return by_mid({{0, Op::LDSMACH},
                       {1, Op::LDSMACL},
                       {2, Op::LDSPR},
                       {5, Op::LDSFPUL},
                       {6, Op::LDSFPSCR},
                       {0xF, Op::LDCDBR}});
    case 0xB: return by_mid({{0, Op::JSR}, {1, Op::TASB}, {2, Op::JMP}});
    case 0xE:
        if (mid & 0x8) return make(Op::LDCBANK, w, n, mid & 7);
        return by_mid({{0, Op::LDCSR}, {1, Op::LDCGBR}, {2, Op::LDCVBR}, {3, Op::LDCSSR}, {4, Op::LDCSPC}});
    default: return make(Op::Invalid, w);
    }
}

Insn decodeF(u16 w, int n, int m) {
    switch (w & 0xF) {
    case 0x0: return make(Op::FADD, w, n, m);
    case 0x1: return make(Op::FSUB, w, n, m);
    case 0x2: return make(Op::FMUL, w, n, m);
    case 0x3: return make(Op::FDIV, w, n, m);
    case 0x4: return make(Op::FCMPEQ, w, n, m);
    case 0x5: return make(Op::FCMPGT, w, n, m);
    case 0x6: return make(Op::FMOV_INDEX_LOAD, w, n, m);
    case 0x7: return make(Op::FMOV_INDEX_STORE, w, n, m);
    case 0x8: return make(Op::FMOV_LOAD, w, n, m);
    case 0x9: return make(Op::FMOV_RESTORE, w, n, m);
    case 0xA: return make(Op::FMOV_STORE, w, n, m);
    case 0xB: return make(Op::FMOV_SAVE, w, n, m);
    case 0xC: return make(Op::FMOV, w, n, m);
    case 0xE: return make(Op::FMAC, w, n, m);
    case 0xD:
        switch (m) {
        case 0x0: return make(Op::FSTS, w, n);
        case 0x1: return make(Op::FLDS, w, 0, n);
        case 0x2: return make(Op::FLOAT, w, n);
        case 0x3: return make(Op::FTRC, w, 0, n);
        case 0x4: return make(Op::FNEG, w, n);
        case 0x5: return make(Op::FABS, w, n);
        case 0x6: return make(Op::FSQRT, w, n);
        case 0x7: return make(Op::FSRRA, w, n);
        case 0x8: return make(Op::FLDI0, w, n);
        case 0x9: return make(Op::FLDI1, w, n);
        case 0xA: return (n & 1) ? make(Op::Invalid, w) : make(Op::FCNVSD, w, n);
        case 0xB: return (n & 1) ? make(Op::Invalid, w) : make(Op::FCNVDS, w, 0, n);
        case 0xE: return make(Op::FIPR, w, n & 0xC, (n & 3) << 2);
        case 0xF:
            if ((n & 1) == 0) return make(Op::FSCA, w, n);
            if ((n & 3) == 1) return make(Op::FTRV, w, n & 0xC);
            if (n == 0x3) return make(Op::FSCHG, w);
            if (n == 0xB) return make(Op::FRCHG, w);
            return make(Op::Invalid, w);
        default: return make(Op::Invalid, w);
        }
    default: return make(Op::Invalid, w);
    }
}

}  // namespace

Insn decode(u16 w) {
    const int n = (w >> 8) & 0xF;
    const int m = (w >> 4) & 0xF;
    const u32 d4 = w & 0xF;
    const u32 i8 = w & 0xFF;
    switch (w >> 12) {
    case 0x0: return decode0(w, n, m);
    case 0x1: return make(Op::MOVLS4, w, n, m, static_cast<s32>(d4 * 4));
    case 0x2: {
        static constexpr Op ops[16] = {Op::MOVBS,  Op::MOVWS, Op::MOVLS, Op::Invalid, Op::MOVBM, Op::MOVWM,
                                       Op::MOVLM,  Op::DIV0S, Op::TST,   Op::AND,     Op::XOR,   Op::OR,
                                       Op::CMPSTR, Op::XTRCT, Op::MULUW, Op::MULSW};
        return ops[d4] == Op::Invalid ? make(Op::Invalid, w) : make(ops[d4], w, n, m);
    }
    case 0x3: {
        static constexpr Op ops[16] = {Op::CMPEQ, Op::Invalid, Op::CMPHS, Op::CMPGE,   Op::DIV1, Op::DMULUL,
                                       Op::CMPHI, Op::CMPGT,   Op::SUB,   Op::Invalid, Op::SUBC, Op::SUBV,
                                       Op::ADD,   Op::DMULSL,  Op::ADDC,  Op::ADDV};
        return ops[d4] == Op::Invalid ? make(Op::Invalid, w) : make(ops[d4], w, n, m);
    }
    case 0x4: return decode4(w, n, m);
    case 0x5: return make(Op::MOVLL4, w, n, m, static_cast<s32>(d4 * 4));
    case 0x6: {
        static constexpr Op ops[16] = {Op::MOVBL, Op::MOVWL, Op::MOVLL, Op::MOV,   Op::MOVBP, Op::MOVWP,
                                       Op::MOVLP, Op::NOT,   Op::SWAPB, Op::SWAPW, Op::NEGC,  Op::NEG,
                                       Op::EXTUB, Op::EXTUW, Op::EXTSB, Op::EXTSW};
        return make(ops[d4], w, n, m);
    }
    case 0x7: return make(Op::ADDI, w, n, 0, sext8(i8));
    case 0x8:
        switch (n) {
        case 0x0: return make(Op::MOVBS4, w, m, 0, static_cast<s32>(d4));
        case 0x1: return make(Op::MOVWS4, w, m, 0, static_cast<s32>(d4 * 2));
        case 0x4: return make(Op::MOVBL4, w, 0, m, static_cast<s32>(d4));
        case 0x5: return make(Op::MOVWL4, w, 0, m, static_cast<s32>(d4 * 2));
        case 0x8: return make(Op::CMPEQI, w, 0, 0, sext8(i8));
        case 0x9: return make(Op::BT, w, 0, 0, sext8(i8) * 2);
        case 0xB: return make(Op::BF, w, 0, 0, sext8(i8) * 2);
        case 0xD: return make(Op::BTS, w, 0, 0, sext8(i8) * 2);
        case 0xF: return make(Op::BFS, w, 0, 0, sext8(i8) * 2);
        default: return make(Op::Invalid, w);
        }
    case 0x9: return make(Op::MOVWI, w, n, 0, static_cast<s32>(i8 * 2));
    case 0xA: return make(Op::BRA, w, 0, 0, sext12(w) * 2);
    case 0xB: return make(Op::BSR, w, 0, 0, sext12(w) * 2);
    case 0xC: {
        const s32 u = static_cast<s32>(i8);
        switch (n) {
        case 0x0: return make(Op::MOVBSG, w, 0, 0, u);
        case 0x1: return make(Op::MOVWSG, w, 0, 0, u * 2);
        case 0x2: return make(Op::MOVLSG, w, 0, 0, u * 4);
        case 0x3: return make(Op::TRAPA, w, 0, 0, u);
        case 0x4: return make(Op::MOVBLG, w, 0, 0, u);
        case 0x5: return make(Op::MOVWLG, w, 0, 0, u * 2);
        case 0x6: return make(Op::MOVLLG, w, 0, 0, u * 4);
        case 0x7: return make(Op::MOVA, w, 0, 0, u * 4);
        case 0x8: return make(Op::TSTI, w, 0, 0, u);
        case 0x9: return make(Op::ANDI, w, 0, 0, u);
        case 0xA: return make(Op::XORI, w, 0, 0, u);
        case 0xB: return make(Op::ORI, w, 0, 0, u);
        case 0xC: return make(Op::TSTB, w, 0, 0, u);
        case 0xD: return make(Op::ANDB, w, 0, 0, u);
        case 0xE: return make(Op::XORB, w, 0, 0, u);
        default: return make(Op::ORB, w, 0, 0, u);
        }
    }
    case 0xD: return make(Op::MOVLI, w, n, 0, static_cast<s32>(i8 * 4));
    case 0xE: return make(Op::MOVI, w, n, 0, sext8(i8));
    default: return decodeF(w, n, m);
    }
}

namespace {

struct OpInfo {
    const char* name;
};

constexpr std::array<const char*, static_cast<size_t>(Op::Count)> kNames = {
    ".word",   "mov",    "mov",    "movt",    "extu.b",  "extu.w",  "exts.b", "exts.w", "swap.b", "swap.w", "xtrct",
    "add",     "add",    "addc",   "addv",    "sub",     "subc",    "subv",   "neg",    "negc",   "dt",     "and",
    "and",     "or",     "or",     "xor",     "xor",     "not",     "tst",    "tst",    "cmp/eq", "cmp/eq", "cmp/hs",
    "cmp/hi",  "cmp/ge", "cmp/gt", "cmp/pz",  "cmp/pl",  "cmp/str", "shll",   "shal",   "shlr",   "shar",   "rotl",
    "rotr",    "rotcl",  "rotcr",  "shll2",   "shll8",   "shll16",  "shlr2",  "shlr8",  "shlr16", "shad",   "shld",
    "mul.l",   "muls.w", "mulu.w", "dmuls.l", "dmulu.l", "div0u",   "div0s",  "div1",   "mac.w",  "mac.l",  "mov.b",
    "mov.w",   "mov.l",  "mov.b",  "mov.w",   "mov.l",   "mov.b",   "mov.w",  "mov.l",  "mov.b",  "mov.w",  "mov.l",
    "mov.b",   "mov.w",  "mov.l",  "mov.b",   "mov.w",   "mov.l",   "mov.b",  "mov.w",  "mov.l",  "mov.b",  "mov.w",
    "mov.l",   "mov.b",  "mov.w",  "mov.l",   "mov.b",   "mov.w",   "mov.l",  "mov.w",  "mov.l",  "mova",   "tas.b",
    "pref",    "ocbi",   "ocbp",   "ocbwb",   "movca.l", "and.b",   "or.b",   "xor.b",  "tst.b",  "bt",     "bf",
    "bt.s",    "bf.s",   "bra",    "bsr",     "braf",    "bsrf",    "jmp",    "jsr",    "rts",    "rte",    "clrt",
    "sett",    "clrmac", "clrs",   "sets",    "nop",     "sleep",   "ldtlb",  "trapa",  "stc",    "stc",    "stc",
    "stc",     "stc",    "stc",    "stc",     "stc",     "stc.l",   "stc.l",  "stc.l",  "stc.l",  "stc.l",  "stc.l",
    "stc.l",   "stc.l",  "ldc",    "ldc",     "ldc",     "ldc",     "ldc",    "ldc",    "ldc",    "ldc.l",  "ldc.l",
    "ldc.l",   "ldc.l",  "ldc.l",  "ldc.l",   "ldc.l",   "sts",     "sts",    "sts",    "sts",    "sts",    "sts.l",
    "sts.l",   "sts.l",  "sts.l",  "sts.l",   "lds",     "lds",     "lds",    "lds",    "lds",    "lds.l",  "lds.l",
    "lds.l",   "lds.l",  "lds.l",  "fldi0",   "fldi1",   "fmov",    "fmov",   "fmov",   "fmov",   "fmov",   "fmov",
    "fmov",    "flds",   "fsts",   "float",   "ftrc",    "fadd",    "fsub",   "fmul",   "fdiv",   "fsqrt",  "fcmp/eq",
    "fcmp/gt", "fneg",   "fabs",   "fmac",    "fipr",    "ftrv",    "fsca",   "fsrra",  "fcnvsd", "fcnvds", "fschg",
    "frchg",
};

std::string fmt(const char* f, auto... args) {
    char buf[96];
    std::snprintf(buf, sizeof buf, f, args...);
    return buf;
}

const char* ctrl_name(Op op) {
    switch (op) {
    case Op::STCSR:
    case Op::STCMSR:
    case Op::LDCSR:
    case Op::LDCMSR: return "sr";
    case Op::STCGBR:
    case Op::STCMGBR:
    case Op::LDCGBR:
    case Op::LDCMGBR: return "gbr";
    case Op::STCVBR:
    case Op::STCMVBR:
    case Op::LDCVBR:
    case Op::LDCMVBR: return "vbr";
    case Op::STCSSR:
    case Op::STCMSSR:
    case Op::LDCSSR:
    case Op::LDCMSSR: return "ssr";
    case Op::STCSPC:
    case Op::STCMSPC:
    case Op::LDCSPC:
    case Op::LDCMSPC: return "spc";
    case Op::STCSGR:
    case Op::STCMSGR: return "sgr";
    case Op::STCDBR:
    case Op::STCMDBR:
    case Op::LDCDBR:
    case Op::LDCMDBR: return "dbr";
    case Op::STSMACH:
    case Op::STSMMACH:
    case Op::LDSMACH:
    case Op::LDSMMACH: return "mach";
    case Op::STSMACL:
    case Op::STSMMACL:
    case Op::LDSMACL:
    case Op::LDSMMACL: return "macl";
    case Op::STSPR:
    case Op::STSMPR:
    case Op::LDSPR:
    case Op::LDSMPR: return "pr";
    case Op::STSFPUL:
    case Op::STSMFPUL:
    case Op::LDSFPUL:
    case Op::LDSMFPUL: return "fpul";
    case Op::STSFPSCR:
    case Op::STSMFPSCR:
    case Op::LDSFPSCR:
    case Op::LDSMFPSCR: return "fpscr";
    default: return "?";
    }
}

}  // namespace

const char* mnemonic(Op op) { return kNames[static_cast<size_t>(op)]; }

std::string disassemble(const Insn& i, u32 pc) {
    const std::string mn = mnemonic(i.op);
    const int n = i.n, m = i.m;
    const s32 imm = i.imm;
    auto rr = [&] { return mn + fmt("\tr%d,r%d", m, n); };
    auto r1 = [&] { return mn + fmt("\tr%d", n); };
    switch (i.op) {
    case Op::Invalid: return fmt(".word 0x%04x", i.word);
    case Op::MOV:
    case Op::EXTUB:
    case Op::EXTUW:
    case Op::EXTSB:
    case Op::EXTSW:
    case Op::SWAPB:
    case Op::SWAPW:
    case Op::XTRCT:
    case Op::ADD:
    case Op::ADDC:
    case Op::ADDV:
    case Op::SUB:
    case Op::SUBC:
    case Op::SUBV:
    case Op::NEG:
    case Op::NEGC:
    case Op::AND:
    case Op::OR:
    case Op::XOR:
    case Op::NOT:
    case Op::TST:
    case Op::CMPEQ:
    case Op::CMPHS:
    case Op::CMPHI:
    case Op::CMPGE:
    case Op::CMPGT:
    case Op::CMPSTR:
    case Op::SHAD:
    case Op::SHLD:
    case Op::MULL:
    case Op::MULSW:
    case Op::MULUW:
    case Op::DMULSL:
    case Op::DMULUL:
    case Op::DIV0S:
    case Op::DIV1: return rr();
    case Op::MOVI:
    case Op::ADDI: return mn + fmt("\t#%d,r%d", imm, n);
    case Op::ANDI:
    case Op::ORI:
    case Op::XORI:
    case Op::TSTI:
    case Op::CMPEQI: return mn + fmt("\t#%d,r0", imm);
    case Op::ANDB:
    case Op::ORB:
    case Op::XORB:
    case Op::TSTB: return mn + fmt("\t#%d,@(r0,gbr)", imm);
    case Op::MOVT:
    case Op::DT:
    case Op::CMPPZ:
    case Op::CMPPL:
    case Op::SHLL:
    case Op::SHAL:
    case Op::SHLR:
    case Op::SHAR:
    case Op::ROTL:
    case Op::ROTR:
    case Op::ROTCL:
    case Op::ROTCR:
    case Op::SHLL2:
    case Op::SHLL8:
    case Op::SHLL16:
    case Op::SHLR2:
    case Op::SHLR8:
    case Op::SHLR16: return r1();
    case Op::MACW:
    case Op::MACL: return mn + fmt("\t@r%d+,@r%d+", m, n);
    case Op::MOVBS:
    case Op::MOVWS:
    case Op::MOVLS: return mn + fmt("\tr%d,@r%d", m, n);
    case Op::MOVBL:
    case Op::MOVWL:
    case Op::MOVLL: return mn + fmt("\t@r%d,r%d", m, n);
    case Op::MOVBM:
    case Op::MOVWM:
    case Op::MOVLM: return mn + fmt("\tr%d,@-r%d", m, n);
    case Op::MOVBP:
    case Op::MOVWP:
    case Op::MOVLP: return mn + fmt("\t@r%d+,r%d", m, n);
    case Op::MOVBS4:
    case Op::MOVWS4: return mn + fmt("\tr0,@(%d,r%d)", imm, n);
    case Op::MOVLS4: return mn + fmt("\tr%d,@(%d,r%d)", m, imm, n);
    case Op::MOVBL4:
    case Op::MOVWL4: return mn + fmt("\t@(%d,r%d),r0", imm, m);
    case Op::MOVLL4: return mn + fmt("\t@(%d,r%d),r%d", imm, m, n);
    case Op::MOVBS0:
    case Op::MOVWS0:
    case Op::MOVLS0: return mn + fmt("\tr%d,@(r0,r%d)", m, n);
    case Op::MOVBL0:
    case Op::MOVWL0:
    case Op::MOVLL0: return mn + fmt("\t@(r0,r%d),r%d", m, n);
    case Op::MOVBSG:
    case Op::MOVWSG:
    case Op::MOVLSG: return mn + fmt("\tr0,@(%d,gbr)", imm);
    case Op::MOVBLG:
    case Op::MOVWLG:
    case Op::MOVLLG: return mn + fmt("\t@(%d,gbr),r0", imm);
    case Op::MOVWI:
    case Op::MOVLI: return mn + fmt("\t0x%x,r%d", pc_relative_address(i, pc), n);
    case Op::MOVA: return mn + fmt("\t0x%x,r0", pc_relative_address(i, pc));
    case Op::TASB:
    case Op::PREF:
    case Op::OCBI:
    case Op::OCBP:
    case Op::OCBWB: return mn + fmt("\t@r%d", n);
    case Op::MOVCAL: return mn + fmt("\tr0,@r%d", n);
    case Op::BT:
    case Op::BF:
    case Op::BTS:
    case Op::BFS:
    case Op::BRA:
    case Op::BSR: return mn + fmt("\t0x%x", branch_target(i, pc));
    case Op::BRAF:
    case Op::BSRF: return mn + fmt("\tr%d", m);
    case Op::JMP:
    case Op::JSR: return mn + fmt("\t@r%d", n);
    case Op::RTS:
    case Op::RTE:
    case Op::CLRT:
    case Op::SETT:
    case Op::CLRMAC:
    case Op::CLRS:
    case Op::SETS:
    case Op::NOP:
    case Op::SLEEP:
    case Op::LDTLB:
    case Op::DIV0U:
    case Op::FSCHG:
    case Op::FRCHG: return mn + "\t";
    case Op::TRAPA: return mn + fmt("\t#%d", imm);
    case Op::STCBANK: return mn + fmt("\tr%d_bank,r%d", m, n);
    case Op::STCMBANK: return mn + fmt("\tr%d_bank,@-r%d", m, n);
    case Op::LDCBANK: return mn + fmt("\tr%d,r%d_bank", n, m);
    case Op::LDCMBANK: return mn + fmt("\t@r%d+,r%d_bank", n, m);
    case Op::STCSR:
    case Op::STCGBR:
    case Op::STCVBR:
    case Op::STCSSR:
    case Op::STCSPC:
    case Op::STCSGR:
    case Op::STCDBR:
    case Op::STSMACH:
    case Op::STSMACL:
    case Op::STSPR:
    case Op::STSFPUL:
    case Op::STSFPSCR: return mn + fmt("\t%s,r%d", ctrl_name(i.op), n);
    case Op::STCMSR:
    case Op::STCMGBR:
    case Op::STCMVBR:
    case Op::STCMSSR:
    case Op::STCMSPC:
    case Op::STCMSGR:
    case Op::STCMDBR:
    case Op::STSMMACH:
    case Op::STSMMACL:
    case Op::STSMPR:
    case Op::STSMFPUL:
    case Op::STSMFPSCR: return mn + fmt("\t%s,@-r%d", ctrl_name(i.op), n);
    case Op::LDCSR:
    case Op::LDCGBR:
    case Op::LDCVBR:
    case Op::LDCSSR:
    case Op::LDCSPC:
    case Op::LDCDBR:
    case Op::LDSMACH:
    case Op::LDSMACL:
    case Op::LDSPR:
    case Op::LDSFPUL:
    case Op::LDSFPSCR: return mn + fmt("\tr%d,%s", n, ctrl_name(i.op));
    case Op::LDCMSR:
    case Op::LDCMGBR:
    case Op::LDCMVBR:
    case Op::LDCMSSR:
    case Op::LDCMSPC:
    case Op::LDCMDBR:
    case Op::LDSMMACH:
    case Op::LDSMMACL:
    case Op::LDSMPR:
    case Op::LDSMFPUL:
    case Op::LDSMFPSCR: return mn + fmt("\t@r%d+,%s", n, ctrl_name(i.op));
    case Op::FLDI0:
    case Op::FLDI1:
    case Op::FNEG:
    case Op::FABS:
    case Op::FSQRT:
    case Op::FSRRA: return mn + fmt("\tfr%d", n);
    case Op::FMOV:
    case Op::FADD:
    case Op::FSUB:
    case Op::FMUL:
    case Op::FDIV:
    case Op::FCMPEQ:
    case Op::FCMPGT: return mn + fmt("\tfr%d,fr%d", m, n);
    case Op::FMAC: return mn + fmt("\tfr0,fr%d,fr%d", m, n);
    case Op::FMOV_LOAD: return mn + fmt("\t@r%d,fr%d", m, n);
    case Op::FMOV_RESTORE: return mn + fmt("\t@r%d+,fr%d", m, n);
    case Op::FMOV_INDEX_LOAD: return mn + fmt("\t@(r0,r%d),fr%d", m, n);
    case Op::FMOV_STORE: return mn + fmt("\tfr%d,@r%d", m, n);
    case Op::FMOV_SAVE: return mn + fmt("\tfr%d,@-r%d", m, n);
    case Op::FMOV_INDEX_STORE: return mn + fmt("\tfr%d,@(r0,r%d)", m, n);
    case Op::FLDS: return mn + fmt("\tfr%d,fpul", m);
    case Op::FSTS: return mn + fmt("\tfpul,fr%d", n);
    case Op::FLOAT: return mn + fmt("\tfpul,fr%d", n);
    case Op::FTRC: return mn + fmt("\tfr%d,fpul", m);
    case Op::FIPR: return mn + fmt("\tfv%d,fv%d", m, n);
    case Op::FTRV: return mn + fmt("\txmtrx,fv%d", n);
    case Op::FSCA: return mn + fmt("\tfpul,dr%d", n);
    case Op::FCNVSD: return mn + fmt("\tfpul,dr%d", n);
    case Op::FCNVDS: return mn + fmt("\tdr%d,fpul", m);
    case Op::Count: break;
    }
    return fmt(".word 0x%04x", i.word);
}

bool is_delayed_branch(Op op) {
    switch (op) {
    case Op::BTS:
    case Op::BFS:
    case Op::BRA:
    case Op::BSR:
    case Op::BRAF:
    case Op::BSRF:
    case Op::JMP:
    case Op::JSR:
    case Op::RTS:
    case Op::RTE: return true;
    default: return false;
    }
}

bool is_branch(Op op) { return is_delayed_branch(op) || op == Op::BT || op == Op::BF; }

bool is_fpu(Op op) { return op >= Op::FLDI0 && op < Op::Count; }

bool illegal_in_slot(Op op) {
    return is_branch(op) || op == Op::MOVWI || op == Op::MOVLI || op == Op::MOVA || op == Op::TRAPA ||
           op == Op::Invalid;
}

u32 written_registers(const Insn& i) {
    const u32 rn = 1u << i.n;
    const u32 rm = 1u << i.m;
    switch (i.op) {
    case Op::MOV:
    case Op::MOVI:
    case Op::MOVT:
    case Op::EXTUB:
    case Op::EXTUW:
    case Op::EXTSB:
    case Op::EXTSW:
    case Op::SWAPB:
    case Op::SWAPW:
    case Op::XTRCT:
    case Op::ADD:
    case Op::ADDI:
    case Op::ADDC:
    case Op::ADDV:
    case Op::SUB:
    case Op::SUBC:
    case Op::SUBV:
    case Op::NEG:
    case Op::NEGC:
    case Op::DT:
    case Op::AND:
    case Op::OR:
    case Op::XOR:
    case Op::NOT:
    case Op::SHLL:
    case Op::SHAL:
    case Op::SHLR:
    case Op::SHAR:
    case Op::ROTL:
    case Op::ROTR:
    case Op::ROTCL:
    case Op::ROTCR:
    case Op::SHLL2:
    case Op::SHLL8:
    case Op::SHLL16:
    case Op::SHLR2:
    case Op::SHLR8:
    case Op::SHLR16:
    case Op::SHAD:
    case Op::SHLD:
    case Op::DIV1:
    case Op::MOVBL:
    case Op::MOVWL:
    case Op::MOVLL:
    case Op::MOVLL4:
    case Op::MOVBL0:
    case Op::MOVWL0:
    case Op::MOVLL0:
    case Op::MOVWI:
    case Op::MOVLI:
    case Op::STCSR:
    case Op::STCGBR:
    case Op::STCVBR:
    case Op::STCSSR:
    case Op::STCSPC:
    case Op::STCSGR:
    case Op::STCDBR:
    case Op::STCBANK:
    case Op::STSMACH:
    case Op::STSMACL:
    case Op::STSPR:
    case Op::STSFPUL:
    case Op::STSFPSCR:
    case Op::MOVBM:
    case Op::MOVWM:
    case Op::MOVLM:
    case Op::STCMSR:
    case Op::STCMGBR:
    case Op::STCMVBR:
    case Op::STCMSSR:
    case Op::STCMSPC:
    case Op::STCMSGR:
    case Op::STCMDBR:
    case Op::STCMBANK:
    case Op::STSMMACH:
    case Op::STSMMACL:
    case Op::STSMPR:
    case Op::STSMFPUL:
    case Op::STSMFPSCR:
    case Op::FMOV_SAVE: return rn;
    case Op::ANDI:
    case Op::ORI:
    case Op::XORI:
    case Op::MOVBL4:
    case Op::MOVWL4:
    case Op::MOVBLG:
    case Op::MOVWLG:
    case Op::MOVLLG:
    case Op::MOVA: return 1u;
    case Op::MOVBP:
    case Op::MOVWP:
    case Op::MOVLP: return rn | rm;
    case Op::MACW:
    case Op::MACL: return rn | rm;
    case Op::FMOV_RESTORE: return rm;
    case Op::LDSMMACH:
    case Op::LDSMMACL:
    case Op::LDSMPR:
    case Op::LDSMFPUL:
    case Op::LDSMFPSCR:
    case Op::LDCMGBR:
    case Op::LDCMVBR:
    case Op::LDCMSSR:
    case Op::LDCMSPC:
    case Op::LDCMDBR:
    case Op::LDCMBANK: return rn;
    case Op::LDCSR:
    case Op::LDCMSR: return 0xFFFFu;
    default: return 0;
    }
}

}  // namespace quarl::xlat
