// AArch64 instruction words used by the native code generator. Each function
// returns one 32-bit word; register numbers are 0..30, and 31 means SP or XZR
// as the instruction defines it.
#pragma once

#include <cstdint>

constexpr uint32_t ARM64_SP = 31;
constexpr uint32_t ARM64_XZR = 31;

enum Arm64Cond : uint32_t {
    ARM64_EQ = 0x0, ARM64_NE = 0x1, ARM64_HS = 0x2, ARM64_LO = 0x3, ARM64_HI = 0x8, ARM64_LS = 0x9,
    ARM64_GE = 0xA, ARM64_LT = 0xB, ARM64_GT = 0xC, ARM64_LE = 0xD,
};
// The opposite condition: conditions come in pairs that differ in bit 0.
inline Arm64Cond arm64_invert(Arm64Cond cond) { return static_cast<Arm64Cond>(cond ^ 1u); }

// Data processing, 64-bit registers.
inline uint32_t arm64_add(uint32_t d, uint32_t n, uint32_t m) { return 0x8B000000 | m << 16 | n << 5 | d; }
inline uint32_t arm64_sub(uint32_t d, uint32_t n, uint32_t m) { return 0xCB000000 | m << 16 | n << 5 | d; }
inline uint32_t arm64_mul(uint32_t d, uint32_t n, uint32_t m) { return 0x9B007C00 | m << 16 | n << 5 | d; }
inline uint32_t arm64_sdiv(uint32_t d, uint32_t n, uint32_t m) { return 0x9AC00C00 | m << 16 | n << 5 | d; }
// d = a - n * m
inline uint32_t arm64_msub(uint32_t d, uint32_t n, uint32_t m, uint32_t a) {
    return 0x9B008000 | m << 16 | a << 10 | n << 5 | d;
}
inline uint32_t arm64_neg(uint32_t d, uint32_t m) { return arm64_sub(d, ARM64_XZR, m); }
inline uint32_t arm64_mov(uint32_t d, uint32_t m) { return 0xAA0003E0 | m << 16 | d; }
// CNEG d, n, LT: d = n < 0 ? -n : n after a compare (CSNEG d, n, n, GE).
inline uint32_t arm64_cneg_lt(uint32_t d, uint32_t n) {
    return 0xDA800400 | n << 16 | ARM64_GE << 12 | n << 5 | d;
}

// Immediates. `shift12` selects the form whose 12-bit immediate is shifted
// left by 12. n and d may be SP.
inline uint32_t arm64_add_imm(uint32_t d, uint32_t n, uint32_t imm12, bool shift12 = false) {
    return 0x91000000 | (shift12 ? 1u << 22 : 0u) | imm12 << 10 | n << 5 | d;
}
inline uint32_t arm64_sub_imm(uint32_t d, uint32_t n, uint32_t imm12, bool shift12 = false) {
    return 0xD1000000 | (shift12 ? 1u << 22 : 0u) | imm12 << 10 | n << 5 | d;
}
inline uint32_t arm64_cmp_imm(uint32_t n, uint32_t imm12) { return 0xF1000000 | imm12 << 10 | n << 5 | ARM64_XZR; }
inline uint32_t arm64_subs_imm(uint32_t d, uint32_t n, uint32_t imm12) { return 0xF1000000 | imm12 << 10 | n << 5 | d; }
inline uint32_t arm64_cmp(uint32_t n, uint32_t m) { return 0xEB000000 | m << 16 | n << 5 | ARM64_XZR; }
// CMP SP, Xm (the extended-register form, which reads SP as its first operand).
inline uint32_t arm64_cmp_sp(uint32_t m) { return 0xEB2063FF | m << 16; }
// CSET d, cond (CSINC d, XZR, XZR, inverted cond).
inline uint32_t arm64_cset(uint32_t d, Arm64Cond cond) { return 0x9A9F07E0 | arm64_invert(cond) << 12 | d; }
// LSR d, n, #shift (UBFM).
inline uint32_t arm64_lsr_imm(uint32_t d, uint32_t n, uint32_t shift) { return 0xD340FC00 | shift << 16 | n << 5 | d; }
// hw selects the 16-bit chunk: the immediate is shifted left by 16 * hw.
inline uint32_t arm64_movz(uint32_t d, uint32_t imm16, uint32_t hw = 0) {
    return 0xD2800000 | hw << 21 | imm16 << 5 | d;
}
inline uint32_t arm64_movk(uint32_t d, uint32_t imm16, uint32_t hw) { return 0xF2800000 | hw << 21 | imm16 << 5 | d; }

// Loads and stores of 64-bit registers with an unsigned offset (a multiple of
// 8, at most 32760).
inline uint32_t arm64_str(uint32_t t, uint32_t n, uint32_t offset) { return 0xF9000000 | (offset / 8) << 10 | n << 5 | t; }
inline uint32_t arm64_ldr(uint32_t t, uint32_t n, uint32_t offset) { return 0xF9400000 | (offset / 8) << 10 | n << 5 | t; }
// STR t, [SP, #-16]! and LDR t, [SP], #16: a push and a pop that keep SP
// 16-byte aligned.
inline uint32_t arm64_push(uint32_t t) { return 0xF81F0FE0 | t; }
inline uint32_t arm64_pop(uint32_t t) { return 0xF84107E0 | t; }
// STRB Wt, [Xn, #offset] and STRB Wt, [Xn, #-1]!
inline uint32_t arm64_strb(uint32_t t, uint32_t n, uint32_t offset) { return 0x39000000 | offset << 10 | n << 5 | t; }
inline uint32_t arm64_strb_predec(uint32_t t, uint32_t n) { return 0x381FFC00 | n << 5 | t; }
// LDRB Wt, [Xn], #1 and STRB Wt, [Xn], #1: byte copies that step forward.
inline uint32_t arm64_ldrb_postinc(uint32_t t, uint32_t n) { return 0x38401400 | n << 5 | t; }
inline uint32_t arm64_strb_postinc(uint32_t t, uint32_t n) { return 0x38001400 | n << 5 | t; }
// STP t, t2, [n, #offset] and LDP t, t2, [n, #offset] (offset a multiple of 8);
// the pre-indexed STP t, t2, [SP, #-16]! and post-indexed LDP t, t2, [SP], #16.
inline uint32_t arm64_stp(uint32_t t, uint32_t t2, uint32_t n, uint32_t offset) {
    return 0xA9000000 | (offset / 8) << 15 | t2 << 10 | n << 5 | t;
}
inline uint32_t arm64_ldp(uint32_t t, uint32_t t2, uint32_t n, uint32_t offset) {
    return 0xA9400000 | (offset / 8) << 15 | t2 << 10 | n << 5 | t;
}
inline uint32_t arm64_push_pair(uint32_t t, uint32_t t2) { return 0xA9BF03E0 | t2 << 10 | t; }
inline uint32_t arm64_pop_pair(uint32_t t, uint32_t t2) { return 0xA8C103E0 | t2 << 10 | t; }

// Branches; offsets count words from the branch itself.
inline uint32_t arm64_b(int32_t words) { return 0x14000000 | (static_cast<uint32_t>(words) & 0x3FFFFFF); }
inline uint32_t arm64_b_cond(Arm64Cond cond, int32_t words) {
    return 0x54000000 | (static_cast<uint32_t>(words) & 0x7FFFF) << 5 | cond;
}
inline uint32_t arm64_cbz(uint32_t t, int32_t words) { return 0xB4000000 | (static_cast<uint32_t>(words) & 0x7FFFF) << 5 | t; }
inline uint32_t arm64_cbnz(uint32_t t, int32_t words) { return 0xB5000000 | (static_cast<uint32_t>(words) & 0x7FFFF) << 5 | t; }
// TBZ Xt, #63: branch when the sign bit is clear.
inline uint32_t arm64_tbz_sign(uint32_t t, int32_t words) {
    return 0xB6F80000 | (static_cast<uint32_t>(words) & 0x3FFF) << 5 | t;
}
inline uint32_t arm64_blr(uint32_t n) { return 0xD63F0000 | n << 5; }
inline uint32_t arm64_bl(int32_t words) { return 0x94000000 | (static_cast<uint32_t>(words) & 0x3FFFFFF); }
inline uint32_t arm64_ret() { return 0xD65F03C0; }
inline uint32_t arm64_svc0() { return 0xD4000001; }
