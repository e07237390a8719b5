// list.sort() and list.sort(f): a stable merge sort, O(n log n) comparisons.
//
// Without a function, numbers (integers and floats, compared with each
// other by value) or strings (byte order) are sorted; any other mix is a
// runtime error, found before anything moves. With f, f(a, b) is true when
// a goes before b. A comparison function is script code: it may fail or
// change the list, so the sort works on a copy, and the list takes the
// sorted order only when every comparison has run.
#include <cstring>

#include "method_support.h"

namespace {

// Runs of this many items are sorted by insertion before merging.
constexpr int64_t INSERTION_RUN = 12;

// Sorts items[0, n) with `scratch` of n slots; `before(a, b)` tells whether
// a must go before b. Equal items keep their order: an item moves ahead of
// another only when it must go before it.
template <class Before>
void merge_sort(Value* items, Value* scratch, int64_t n, Before before) {
    for (int64_t start = 0; start < n; start += INSERTION_RUN) {
        int64_t end = start + INSERTION_RUN < n ? start + INSERTION_RUN : n;
        for (int64_t i = start + 1; i < end; i++) {
            Value item = items[i];
            int64_t j = i;
            for (; j > start && before(item, items[j - 1]); j--) items[j] = items[j - 1];
            items[j] = item;
        }
    }
    Value* from = items;
    Value* to = scratch;
    for (int64_t width = INSERTION_RUN; width < n; width *= 2) {
        for (int64_t left = 0; left < n; left += 2 * width) {
            int64_t middle = left + width < n ? left + width : n;
            int64_t right_end = middle + width < n ? middle + width : n;
            int64_t i = left, j = middle, k = left;
            while (i < middle && j < right_end) to[k++] = before(from[j], from[i]) ? from[j++] : from[i++];
            while (i < middle) to[k++] = from[i++];
            while (j < right_end) to[k++] = from[j++];
        }
        Value* swap = from;
        from = to;
        to = swap;
    }
    if (from != items) memcpy(items, from, sizeof(Value) * static_cast<size_t>(n));
}

inline bool is_number(Value v) { return v.type == VAL_INT || v.type == VAL_FLOAT; }

inline double as_double(Value v) { return v.type == VAL_INT ? static_cast<double>(v.as.integer) : v.as.number; }

bool number_before(Value a, Value b) {
    if (a.type == VAL_INT && b.type == VAL_INT) return a.as.integer < b.as.integer;
    return as_double(a) < as_double(b);
}

bool string_before(Value a, Value b) { return val_compare(a, b) < 0; }

// Every item of one kind, numbers or strings; anything else is reported
// with the first item's type and the first type that does not go with it.
void check_sortable(MethodArgs* args, const ValueList* list) {
    if (list->count < 2) return;
    Value first = list->items[0];
    for (int32_t i = 0; i < list->count; i++) {
        Value item = list->items[i];
        bool fits = is_number(first) ? is_number(item) : first.type == VAL_STRING && item.type == VAL_STRING;
        if (!fits)
            orvi_panic_at(method_line(args), "Runtime TypeError: sort() cannot compare %s with %s", val_type_name(first),
                          val_type_name(item));
    }
}

Value* scratch_for(int32_t n) { return static_cast<Value*>(gc_alloc(sizeof(Value) * static_cast<size_t>(n ? n : 1))); }

void sort_natural(MethodArgs* args, ValueList* list) {
    check_sortable(args, list);
    if (list->count < 2) return;
    Value* scratch = scratch_for(list->count);
    if (list->items[0].type == VAL_STRING)
        merge_sort(list->items, scratch, list->count, string_before);
    else
        merge_sort(list->items, scratch, list->count, number_before);
}

void sort_with(MethodArgs* args, ValueList* list, Value compare) {
    int32_t n = list->count;
    if (n < 2) return;
    Value* work = scratch_for(n);
    memcpy(work, list->items, sizeof(Value) * static_cast<size_t>(n));
    Value* scratch = scratch_for(n);
    merge_sort(work, scratch, n, [&](Value a, Value b) {
        Value pair[2] = {a, b};
        return val_is_truthy(args->host->call(args, compare, 2, pair));
    });
    if (list->count != n)
        orvi_panic_at(method_line(args), "Runtime Error: sort() found the list changed by its comparison function");
    memcpy(list->items, work, sizeof(Value) * static_cast<size_t>(n));
}

}  // namespace

Value list_sort(Value l, MethodArgs* args) {
    Value compare = args->count >= 1 ? method_arg(args, 0) : val_null();
    if (compare.type == VAL_NULL) {
        sort_natural(args, l.as.list);
        return val_null();
    }
    if (compare.type != VAL_FUNCTION && compare.type != VAL_BUILTIN)
        method_type_error(args, "sort", "a function", compare);
    sort_with(args, l.as.list, compare);
    return val_null();
}
