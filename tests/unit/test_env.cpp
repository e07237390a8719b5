// Scopes: binding, lookup along the chain, growth past the inline slots and
// the capture rule that keeps a scope alive for the functions holding it.
#include <gtest/gtest.h>

#include "env.h"

namespace {

class EnvTest : public ::testing::Test {
protected:
    // The collector is set up again before every test, since each test allocates scopes and
    // interns names.
    void SetUp() override { orvi_gc_init(); }
};

// Looks the name up along the chain starting at env and returns its integer. A missing binding or
// a non-integer value is recorded as a failure. A missing one returns 0, so the caller's
// comparison fails instead of dereferencing null.
int64_t get_int(Env* env, const char* name) {
    Value* v = env_lookup(env, orvi_intern(name));
    EXPECT_TRUE(v) << name;
    if (!v) return 0;
    EXPECT_EQ(v->type, VAL_INT);
    return v->as.integer;
}

TEST_F(EnvTest, RedefiningKeepsTheSlotAndReplacesTheValue) {
    Env* env = env_new(nullptr);
    env_define(env, orvi_intern("a"), val_int(1));
    env_define(env, orvi_intern("b"), val_int(2));
    // Redefining "a" overwrites the value in its existing slot and does not append, so count stays
    // 2 and names[0] is still "a".
    env_define(env, orvi_intern("a"), val_int(3));
    EXPECT_EQ(env->count, 2);
    EXPECT_EQ(env->names[0], orvi_intern("a"));
    EXPECT_EQ(get_int(env, "a"), 3);
}

TEST_F(EnvTest, InnerBindingHidesOuterUntilTheScopeEnds) {
    Env* outer = env_new(nullptr);
    env_define(outer, orvi_intern("x"), val_int(1));
    Env* inner = env_new(outer);
    env_define(inner, orvi_intern("x"), val_int(2));
    EXPECT_EQ(get_int(inner, "x"), 2);
    env_free(inner);
    EXPECT_EQ(get_int(outer, "x"), 1);
}

TEST_F(EnvTest, LookupFindsTheNearestBindingOnly) {
    Env* outer = env_new(nullptr);
    env_define(outer, orvi_intern("x"), val_int(1));
    Env* inner = env_new(outer);
    // The returned pointer is the slot in the scope that holds x, so writing 5 through it changes
    // outer's binding and gives inner none. A lookup that fails binds nothing either.
    Value* slot = env_lookup(inner, orvi_intern("x"));
    ASSERT_TRUE(slot);
    *slot = val_int(5);
    EXPECT_EQ(inner->count, 0);
    EXPECT_EQ(get_int(outer, "x"), 5);
    EXPECT_FALSE(env_lookup(inner, orvi_intern("nowhere")));
    EXPECT_EQ(inner->count, 0);
    EXPECT_EQ(outer->count, 1);
}

TEST_F(EnvTest, NamesMatchByInternedPointer) {
    Env* env = env_new(nullptr);
    env_define(env, orvi_intern("same"), val_int(7));
    char copy[] = "same";
    // copy is a different array from the literal, so the match depends on orvi_intern returning
    // the same pointer for equal text.
    EXPECT_EQ(get_int(env, copy), 7);  // get_int interns its argument
}

TEST_F(EnvTest, ManyBindingsSurviveGrowthAndIndexing) {
    // Large scopes switch to a hash index; heap and stack scopes alike.
    const char* stack_names[8];
    Value stack_values[8];
    Env stack_scope;
    // The second scope starts on the caller's arrays of 8 slots, and 5000 bindings push it past
    // them. That is why it ends with env_release_grown instead of env_free.
    Env* scopes[] = {env_new(nullptr), env_init_with_slots(&stack_scope, nullptr, stack_names, stack_values, 8)};
    char name[16];
    for (Env* env : scopes) {
        for (int i = 0; i < 5000; i++) {
            snprintf(name, sizeof name, "v%d", i);
            env_define(env, orvi_intern(name), val_int(i * 10));
        }
        snprintf(name, sizeof name, "v%d", 4321);
        // After growth, redefining v4321 must find its existing slot, so count stays 5000 and only
        // that value becomes -1.
        env_define(env, orvi_intern(name), val_int(-1));
        EXPECT_EQ(env->count, 5000);
        EXPECT_GE(env->capacity, 5000);
        for (int i = 0; i < 5000; i++) {
            snprintf(name, sizeof name, "v%d", i);
            EXPECT_EQ(get_int(env, name), i == 4321 ? -1 : i * 10);
        }
        EXPECT_FALSE(env_lookup(env, orvi_intern("v5000")));
    }
    env_free(scopes[0]);
    env_release_grown(&stack_scope);
}

TEST_F(EnvTest, CaptureMarksTheWholeChainAndFreeLeavesItIntact) {
    Env* global = env_new(nullptr);
    Env* call = env_new(global);
    Env* block = env_new(call);
    for (int i = 0; i < 10; i++) {
        char name[8];
        snprintf(name, sizeof name, "b%d", i);
        env_define(block, orvi_intern(name), val_int(i));
    }
    // Capturing the innermost scope marks every ancestor up to the global one.
    env_capture(block);
    EXPECT_TRUE(block->captured);
    EXPECT_TRUE(call->captured);
    EXPECT_TRUE(global->captured);
    env_free(block);
    env_free(call);
    // Once captured, a freed scope stays readable and keeps its parent link.
    EXPECT_EQ(get_int(block, "b9"), 9);
    EXPECT_EQ(block->parent, call);
}

TEST_F(EnvTest, CaptureOfAChildLeavesSiblingsFree) {
    Env* outer = env_new(nullptr);
    Env* left = env_new(outer);
    Env* right = env_new(outer);
    env_capture(left);
    EXPECT_TRUE(outer->captured);
    EXPECT_FALSE(right->captured);
    // right was never captured, so env_free releases it, and env_free(nullptr) must be accepted.
    env_free(right);
    env_free(nullptr);
}

}  // namespace
