// The representation behind the library: strings that appends extend in a
// shared buffer, and dictionaries whose entries can be removed, each
// checked against a plain model over many random operations.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "operators.h"
#include "value.h"

namespace {

const bool collector_ready = (orvi_gc_init(), true);

std::string text_of(const ObjString* s) { return std::string(s->chars, static_cast<size_t>(s->length)); }

Value str(const std::string& text) { return val_string_len(text.data(), text.size()); }

// Strings grown from each other at random (appends to the newest, appends
// to older ones, appends of themselves) keep the text the model says, stay
// whole for the C library, and a run of appends shares one buffer.
TEST(StringAppends, EveryStringKeepsItsText) {
    ASSERT_TRUE(collector_ready);
    std::mt19937 random(7);
    // The strings are held by a list, where the collector sees them.
    ValueList* strings = list_new(8);
    list_append(strings, str(""));
    std::vector<std::string> model{""};
    for (int step = 0; step < 4000; step++) {
        int32_t from = random() % 4 == 0 ? static_cast<int32_t>(random() % model.size()) : strings->count - 1;
        std::string piece(1 + random() % 5, static_cast<char>('a' + random() % 26));
        bool self = random() % 50 == 0 && model[from].size() < 5000;
        Value right = self ? strings->items[from] : str(piece);
        list_append(strings, op_add(strings->items[from], right));
        model.push_back(model[from] + (self ? model[from] : piece));
    }
    for (int32_t i = 0; i < strings->count; i++) {
        ASSERT_EQ(text_of(strings->items[i].as.string), model[i]) << i;
        ASSERT_STREQ(val_cstr(strings->items[i]), model[i].c_str()) << i;
    }
}

TEST(StringAppends, ARunOfAppendsSharesOneBuffer) {
    Value s = str(std::string(70, 'x'));
    s = op_add(s, str("1"));
    ASSERT_TRUE(str_is_shared(s.as.string));
    StringBuffer* buffer = reinterpret_cast<SharedString*>(s.as.string)->buffer;
    Value before = s;
    for (int i = 0; i < 10; i++) s = op_add(s, str("y"));
    EXPECT_EQ(reinterpret_cast<SharedString*>(s.as.string)->buffer, buffer);
    EXPECT_EQ(s.as.string->chars, before.as.string->chars);  // the prefix is shared, not copied
    EXPECT_EQ(text_of(before.as.string), std::string(70, 'x') + "1");
    EXPECT_STREQ(val_cstr(before), (std::string(70, 'x') + "1").c_str());
}

TEST(StringAppends, ShortStringsAndOtherOperandsAreCopied) {
    Value s = op_add(str("ab"), str("cd"));
    EXPECT_FALSE(str_is_shared(s.as.string));
    Value t = op_add(val_int(1), str(std::string(80, 'z')));
    EXPECT_FALSE(str_is_shared(t.as.string));
    EXPECT_EQ(text_of(t.as.string), "1" + std::string(80, 'z'));
}

std::string key_text(int k) { return "key" + std::to_string(k); }

// Every dictionary the model says, in the model's order.
void expect_same(ValueDict* dict, const std::vector<std::pair<std::string, int64_t>>& model) {
    ASSERT_EQ(dict->count, static_cast<int32_t>(model.size()));
    for (size_t i = 0; i < model.size(); i++) {
        ASSERT_EQ(text_of(dict->keys[i]), model[i].first) << i;
        ASSERT_EQ(dict->values[i].as.integer, model[i].second) << i;
        Value found;
        ASSERT_TRUE(dict_find(dict, model[i].first.data(), model[i].first.size(), &found)) << model[i].first;
        ASSERT_EQ(found.as.integer, model[i].second);
    }
}

// Inserts, updates and removals at random, on dictionaries small enough to
// be searched in order and large enough to have a hash index.
TEST(DictRemove, AgreesWithAModelOverRandomOperations) {
    for (int range : {6, 40, 3000}) {
        std::mt19937 random(static_cast<unsigned>(range));
        ValueDict* dict = dict_new(8);
        std::vector<std::pair<std::string, int64_t>> model;
        for (int step = 0; step < 20000; step++) {
            std::string key = key_text(static_cast<int>(random() % range));
            auto at = std::find_if(model.begin(), model.end(), [&](auto& e) { return e.first == key; });
            if (random() % 3 == 0) {
                Value removed = val_null();
                bool had = dict_remove_str(dict, str(key).as.string, &removed);
                ASSERT_EQ(had, at != model.end()) << key;
                if (had) {
                    ASSERT_EQ(removed.as.integer, at->second);
                    model.erase(at);
                }
            } else {
                dict_set_str(dict, str(key).as.string, val_int(step));
                if (at != model.end())
                    at->second = step;
                else
                    model.emplace_back(key, step);
            }
            if (step % 997 == 0) expect_same(dict, model);
        }
        expect_same(dict, model);
        for (int k = 0; k < range; k++) {
            std::string key = key_text(k);
            bool in_model = std::any_of(model.begin(), model.end(), [&](auto& e) { return e.first == key; });
            ASSERT_EQ(dict_find(dict, key.data(), key.size(), nullptr), in_model) << key;
        }
    }
}

TEST(DictRemove, FreedSlotsKeepNothing) {
    ValueDict* dict = dict_new(8);
    dict_set(dict, "a", val_int(1));
    dict_set(dict, "b", val_int(2));
    Value removed;
    ASSERT_TRUE(dict_remove_str(dict, str("a").as.string, &removed));
    EXPECT_EQ(dict->count, 1);
    EXPECT_EQ(dict->keys[1], nullptr);
    EXPECT_EQ(dict->values[1].type, VAL_NULL);
    EXPECT_FALSE(dict_remove_str(dict, str("a").as.string, &removed));
}

}  // namespace
