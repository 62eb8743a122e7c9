// Every kind of hook the check knows, and things that look like one but are not.
#pragma once
#include <atomic>
#include <cstdint>

struct calls_record {
    void (*draw)(int);
    int count;
};
extern calls_record named_table;    // named in the document
extern calls_record unnamed_table;  // a hook the document leaves out
struct atomic_calls {
    std::atomic<void (*)()> tick;
};
extern atomic_calls unnamed_atomic_table;
extern const calls_record const_table[2];  // cannot be set: not a hook
struct plain_record {
    int a, b;
};
extern plain_record plain;  // no function in it: not a hook

extern void (*unnamed_pointer)(int32_t instance);

using done_fn = void (*)(int);
void unnamed_source_set(done_fn fn);
void set_unnamed_listener(void (*fn)(int slot));
void UnnamedThingSet(const calls_record* table);
void UnnamedTestClock(uint32_t (*ticks)());
void unnamed_install(calls_record& table);
struct object {
    void set_unnamed_poll(bool (*poll)());
    void set_count(int n);  // no function: not a hook
};
void named_hook_set(done_fn fn);
void unnamed_handler_register(done_fn fn);
void RegisterUnnamedSink(void (*sink)(int));
void fail_register(bool fail);  // no function: not a hook

// A layer's services record, made of its modules' records and handed over whole.
struct module_record {
    void (*step)();
};
struct services_record {
    module_record first;
    calls_record second = {};
};
extern services_record unnamed_services;
void unnamed_services_install(const services_record& services);
// Not a hook: a record that only points at a table.
struct holder_record {
    const calls_record* table;
};
extern holder_record holder;

// Hooks defined in the header itself.
inline void (*unnamed_inline_pointer)(int) = nullptr;
inline calls_record unnamed_inline_table{};
inline done_fn unnamed_inline_typed = nullptr;
// Not hooks: constant tables, a plain value, a function that takes a callback.
inline constexpr calls_record constexpr_table{};
inline const calls_record const_inline_table{};
inline int inline_count = 0;
inline int inline_enumerate(void (*each)(int)) { return each ? 1 : 0; }

// Not hooks: a callback that runs before the call returns, and a setter of a plain value.
int enumerate(void (*each)(int));
void level_set(int level);
// A comment naming void comment_set(void (*f)()); is not a declaration.
