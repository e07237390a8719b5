// The module table: names and aliases, each module's own name, its members
// in their order, the constants, and a fresh value for every load.
#include <cstring>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules.h"
#include "value.h"

namespace {

// Walks the key array from index 0 up to count, so the result keeps the dictionary's own key order
// and the comparison with a vector checks order as well as membership.
std::vector<std::string> member_names(Value module) {
    std::vector<std::string> names;
    ValueDict* members = module.as.module->members;
    for (int32_t i = 0; i < members->count; i++) names.emplace_back(members->keys[i]->chars);
    return names;
}

// own_name differs from asked for an alias, such as "system" loading the module that calls itself
// "os".
struct TableRow {
    const char* asked;
    const char* own_name;
    std::vector<std::string> members;
};

TEST(ModuleLoader, EveryNameAndAliasGivesItsModuleWithMembersInOrder) {
    const std::vector<std::string> math = {"sqrt", "pow",  "abs",  "floor", "ceil",  "pi",  "e",     "sin",
                                           "cos",  "tan",  "asin", "acos",  "atan",  "atan2", "exp", "log",
                                           "log10", "round", "min", "max",  "random", "randint", "seed"};
    const std::vector<std::string> os = {"system", "getcwd", "getenv", "platform", "args", "exit", "capture"};
    const std::vector<std::string> crypto = {"sha256", "hash"};
    const std::vector<std::string> ai = {"set_provider", "get_provider", "set_system", "ask"};
    const TableRow rows[] = {
        {"math", "math", math},
        {"os", "os", os},
        {"system", "os", os},
        {"time", "time", {"time", "sleep"}},
        {"file", "file", {"read", "write", "append", "exists"}},
        {"crypto", "crypto", crypto},
        {"sec", "crypto", crypto},
        {"ai", "ai", ai},
        {"voriru", "ai", ai},
    };
    // ASSERT ends the whole test at the first non-module result, because reading `as.module` from
    // any other value would read the wrong union member.
    for (const TableRow& row : rows) {
        Value module = load_builtin_module(row.asked);
        ASSERT_EQ(module.type, VAL_MODULE) << row.asked;
        EXPECT_STREQ(module.as.module->name, row.own_name) << row.asked;
        EXPECT_EQ(member_names(module), row.members) << row.asked;
    }
}

TEST(ModuleLoader, MembersAreFunctionsAndTheMathConstantsAreExact) {
    Value math = load_builtin_module("math");
    ValueDict* members = math.as.module->members;
    auto member = [members](const char* name) {
        Value out = val_null();
        dict_find(members, name, strlen(name), &out);
        return out;
    };
    for (const char* fn : {"sqrt", "pow", "abs", "floor", "ceil"}) {
        EXPECT_EQ(member(fn).type, VAL_BUILTIN) << fn;
    }
    Value pi = member("pi");
    Value e = member("e");
    ASSERT_EQ(pi.type, VAL_FLOAT);
    ASSERT_EQ(e.type, VAL_FLOAT);
    // EXPECT_EQ on doubles demands exact equality, and these literals are the shortest decimal
    // forms of the doubles nearest pi and e.
    EXPECT_EQ(pi.as.number, 3.141592653589793);
    EXPECT_EQ(e.as.number, 2.718281828459045);

    // Loaded through the alias "sec": sha256 and hash must hold the same builtin function, not two
    // distinct ones.
    Value crypto = load_builtin_module("sec");
    Value sha = val_null();
    Value hash = val_null();
    dict_find(crypto.as.module->members, "sha256", 6, &sha);
    dict_find(crypto.as.module->members, "hash", 4, &hash);
    ASSERT_EQ(sha.type, VAL_BUILTIN);
    EXPECT_EQ(sha.as.builtin, hash.as.builtin);
}

TEST(ModuleLoader, UnknownNamesGiveNull) {
    // Matching is exact and case-sensitive, so other casings, prefixes, extra letters, a trailing
    // space, the empty string and a dotted path all miss.
    for (const char* name : {"Math", "MATH", "orviai", "", "mat", "maths", "math ", "crypt", "secs", "os.system"}) {
        EXPECT_EQ(load_builtin_module(name).type, VAL_NULL) << "'" << name << "'";
    }
    EXPECT_EQ(load_builtin_module(nullptr).type, VAL_NULL);
}

// Nothing is cached: two loads share neither the module record nor its
// member dictionary.
TEST(ModuleLoader, EveryLoadBuildsAFreshModule) {
    Value first = load_builtin_module("os");
    Value second = load_builtin_module("system");
    EXPECT_NE(first.as.module, second.as.module);
    EXPECT_NE(first.as.module->members, second.as.module->members);
    // The key added to the first load's dictionary must not show up in the alias load or in a
    // third load; a nullptr output asks only whether the key was found.
    dict_set(first.as.module->members, "extra", val_int(1));
    EXPECT_FALSE(dict_find(second.as.module->members, "extra", 5, nullptr));
    EXPECT_FALSE(dict_find(load_builtin_module("os").as.module->members, "extra", 5, nullptr));
}

}  // namespace
