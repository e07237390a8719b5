// The representation behind the library: strings that appends extend in a
// shared buffer, and dictionaries whose entries can be removed, each
// checked against a plain model over many random operations; one-byte
// strings, shared rather than made, counted with the collector's own
// allocation counter.
#include <gc.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "access.h"
#include "intern.h"
#include "methods.h"
#include "operators.h"
#include "memory.h"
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

// ---- One-byte strings ----------------------------------------------------------------

// Calls the method `name` of `receiver` with the given arguments.
Value call_method(Value receiver, const char* name, std::vector<Value> given) {
    static const MethodHost host{nullptr, nullptr, [](MethodArgs*) { return 1; }};
    int32_t count = static_cast<int32_t>(given.size());
    const MethodRow* row = method_lookup(receiver.type, orvi_intern(name), count);
    if (!row) ADD_FAILURE() << "no method " << name;
    if (row->fn1) return row->fn1(receiver, given[0]);
    MethodArgs args{count, count, given.data(), &host};
    return row->fn(receiver, &args);
}

// Bytes the collector hands out while `body` runs `times` times.
template <class Body>
size_t bytes_allocated(int times, Body body) {
    size_t before = GC_get_total_bytes();
    for (int i = 0; i < times; i++) body();
    return GC_get_total_bytes() - before;
}

TEST(OneByteStrings, EachByteHasItsStringReadyAtStart) {
    for (int byte = 0; byte < 256; byte++) {
        ObjString* s = str_byte(static_cast<uint8_t>(byte));
        ASSERT_EQ(s->length, 1);
        ASSERT_EQ(static_cast<uint8_t>(s->chars[0]), byte);
        ASSERT_EQ(s->chars[1], '\0');
        ASSERT_FALSE(str_is_shared(s));
        ASSERT_EQ(GC_base(s), nullptr) << "a one-byte string made on the collected heap";
        char c = static_cast<char>(byte);
        ASSERT_EQ(s->hash, hash_bytes(&c, 1)) << byte;
    }
}

// Indexing a string many times over, every byte value, allocates nothing.
TEST(OneByteStrings, IndexingAStringAllocatesNothing) {
    std::string all;
    for (int byte = 0; byte < 256; byte++) all.push_back(static_cast<char>(byte));
    Value text = str(all);
    size_t allocated = bytes_allocated(2000, [&] {
        for (int64_t i = 0; i < 256; i++) {
            Value c = access_index(text, val_int(i), 1);
            if (c.as.string != str_byte(static_cast<uint8_t>(i))) ADD_FAILURE() << i;
        }
        for (int64_t i = 1; i <= 256; i++) access_index(text, val_int(-i), 1);
        access_index(text, val_float(3.7), 1);
    });
    EXPECT_EQ(allocated, 0u);
}

// Every other way to a one-byte string gives the shared one, and allocates
// nothing while doing so.
TEST(OneByteStrings, EveryOneByteResultIsShared) {
    struct Case {
        const char* what;
        std::function<Value()> make;
        char expected;
    };
    // The inputs are made once, before anything is counted.
    Value abc = str("abc"), q = str("q"), big_q = str("Q"), spaced = str(" \tz\n"), xyx = str("xyx"), x = str("x"),
          w = str("w"), r = str("r"), k = str("k"), empty = str("");
    const Case cases[] = {
        {"slice", [&] { return call_method(abc, "slice", {val_int(1), val_int(2)}); }, 'b'},
        {"slice to the end", [&] { return call_method(abc, "slice", {val_int(-1)}); }, 'c'},
        {"upper", [&] { return call_method(q, "upper", {}); }, 'Q'},
        {"lower", [&] { return call_method(big_q, "lower", {}); }, 'q'},
        {"trim", [&] { return call_method(spaced, "trim", {}); }, 'z'},
        {"replace", [&] { return call_method(xyx, "replace", {x, empty}); }, 'y'},
        {"replace growing", [&] { return call_method(x, "replace", {x, w}); }, 'w'},
        {"repeat", [&] { return call_method(r, "repeat", {val_int(1)}); }, 'r'},
        {"empty + string", [&] { return op_add(empty, k); }, 'k'},
        {"string + empty", [&] { return op_add(k, empty); }, 'k'},
        {"empty + number", [&] { return op_add(empty, val_int(7)); }, '7'},
        {"str of a digit", [] { return val_to_string_value(val_int(4)); }, '4'},
        {"a copy of one byte", [] { return val_string_len("\xff", 1); }, '\xff'},
        {"a C text of one byte", [] { return val_string("\x01"); }, '\x01'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Value one = c.make();
        ASSERT_EQ(one.type, VAL_STRING);
        EXPECT_EQ(one.as.string, str_byte(static_cast<uint8_t>(c.expected)));
        EXPECT_EQ(bytes_allocated(5000, c.make), 0u);
    }
}

// Splitting into bytes or on a separator allocates the list and nothing
// for its one-byte items: as much as a list of numbers of the same length.
TEST(OneByteStrings, SplittingAllocatesOnlyTheList) {
    std::string text(100, 'a');
    for (size_t i = 0; i < text.size(); i++) text[i] = static_cast<char>('a' + i % 26);
    std::string separated;
    for (char c : text) separated += std::string(1, c) + ",";
    separated.pop_back();
    Value whole = str(text);
    Value with_commas = str(separated);
    auto same_shape = [&](int32_t capacity) {
        ValueList* list = list_new(capacity);
        for (int i = 0; i < 100; i++) list_append(list, val_int(i));
    };
    size_t of_numbers = bytes_allocated(1000, [&] { same_shape(100); });
    size_t of_bytes = bytes_allocated(1000, [&] { call_method(whole, "split", {str("")}); });
    EXPECT_LE(of_bytes, of_numbers + of_numbers / 20);
    size_t of_grown_numbers = bytes_allocated(1000, [&] { same_shape(8); });
    size_t of_pieces = bytes_allocated(1000, [&] { call_method(with_commas, "split", {str(",")}); });
    EXPECT_LE(of_pieces, of_grown_numbers + of_grown_numbers / 20);
    Value pieces = call_method(with_commas, "split", {str(",")});
    ASSERT_EQ(pieces.as.list->count, 100);
    for (int32_t i = 0; i < 100; i++) EXPECT_EQ(pieces.as.list->items[i].as.string, str_byte(static_cast<uint8_t>(text[i])));
}

// ---- Large arrays ---------------------------------------------------------------------

// The number of values from which a list's array is large.
constexpr int32_t LARGE_VALUES = static_cast<int32_t>(LARGE_ARRAY_BYTES / sizeof(Value));

// A list grown far past the large size keeps every value, with collections
// in between; the strings in it are held by the list alone.
TEST(LargeArrays, GrowingKeepsEveryValue) {
    ValueList* list = list_new(8);
    const int32_t n = 40 * LARGE_VALUES + 3;
    for (int32_t i = 0; i < n; i++) {
        list_append(list, i % 3 ? val_int(i) : val_obj_string(str_from(("s" + std::to_string(i)).c_str(), 1 + std::to_string(i).size())));
        if (i % (4 * LARGE_VALUES) == 0) GC_gcollect();
    }
    GC_gcollect();
    ASSERT_EQ(list->count, n);
    for (int32_t i = 0; i < n; i++) {
        Value v = list->items[i];
        if (i % 3)
            ASSERT_EQ(v.as.integer, i);
        else
            ASSERT_EQ(text_of(v.as.string), "s" + std::to_string(i));
    }
}

// The old array goes back to the collector as soon as its values have
// moved, rather than waiting for a collection that finds it unreachable.
TEST(LargeArrays, TheOldArrayIsGivenBackAtOnce) {
    ValueList* list = list_new(LARGE_VALUES);
    for (int round = 0; round < 4; round++) {
        while (list->count < list->capacity) list_append(list, val_int(list->count));
        Value* old = list->items;
        ASSERT_NE(GC_base(old), nullptr);
        list_append(list, val_int(list->count));
        EXPECT_NE(list->items, old);
        EXPECT_EQ(GC_base(old), nullptr) << "round " << round << ": the old array is still in use";
        EXPECT_EQ(GC_base(list->items), list->items);
    }
}

// A grown array is not cleared by the collector, and its block may have
// held other data before: whatever the collector scans past the values
// must be zero, or stale words there would keep dead blocks alive.
TEST(LargeArrays, NothingStaleBeyondTheValues) {
    for (int round = 0; round < 6; round++) {
        ValueList* list = list_new(LARGE_VALUES << (round % 3));
        while (list->count < list->capacity) list_append(list, val_int(-1));
        // Blocks of the size the array grows to, full of words that point
        // into the heap, given back: the grown array is likely made from one.
        size_t grown_bytes = 2 * sizeof(Value) * static_cast<size_t>(list->capacity);
        for (int i = 0; i < 4; i++) {
            auto** junk = static_cast<void**>(GC_MALLOC(grown_bytes));
            for (size_t w = 0; w < grown_bytes / sizeof(void*); w++) junk[w] = junk;
            GC_FREE(junk);
        }
        list_append(list, val_int(-1));
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(list->items);
        size_t used = sizeof(Value) * static_cast<size_t>(list->count);
        size_t scanned = GC_size(list->items);
        ASSERT_GE(scanned, grown_bytes);
        size_t stale = 0;
        for (size_t b = used; b < scanned; b++) stale += bytes[b] != 0;
        EXPECT_EQ(stale, 0u) << "round " << round << ": " << stale << " stale bytes after " << used;
    }
}

// A large dictionary grows its keys and values the same way.
TEST(LargeArrays, DictionariesGrowTheirEntries) {
    ValueDict* dict = dict_new(8);
    const int32_t n = 3 * LARGE_VALUES;
    for (int32_t i = 0; i < n; i++) dict_set(dict, key_text(i).c_str(), val_int(i));
    GC_gcollect();
    ASSERT_EQ(dict->count, n);
    for (int32_t i = 0; i < n; i++) {
        Value found;
        ASSERT_TRUE(dict_find(dict, key_text(i).data(), key_text(i).size(), &found)) << i;
        ASSERT_EQ(found.as.integer, i);
        ASSERT_EQ(text_of(dict->keys[i]), key_text(i));
    }
}

}  // namespace
