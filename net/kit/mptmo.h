// Timeouts of the network kit: one timer thread, timers named by (callback, argument).
#pragma once
#include <cstdint>

#include "net/kit/mptime.h"

using MPTmoCallback = void (*)(uintptr_t arg);

enum : uint32_t { MP_TMO_ARMED = 1, MP_TMO_FIRED = 3 };

struct MPTmoHndl {
    MPTmoHndl* next;
    MPTmoHndl* prev;
    uint32_t state;
    uint32_t earliest;
    uint32_t periodic;
    MPTmoCallback callback;
    uintptr_t arg;
    uint32_t period;
    MPTime expiry;
};

constexpr uint32_t MP_TMO_MIN_PERIOD = 10;
constexpr uint32_t MP_TMO_RENEW_PERIOD = 86400000;

// 0 armed, 1 not armed (error 1 invalid, 3 no memory, 6 already armed).
int MPTimeout(MPTmoCallback callback, uintptr_t arg, uint32_t ms, int periodic);
// 0 cancelled, 1 not found (error 4) or invalid (error 1).
int MPUntimeout(MPTmoCallback callback, uintptr_t arg);
int MPTmoModuleInit();
int MPTmoCleanup();
void MPTmoHndlFree(MPTmoHndl* handle);
int MPTmoCompare(const void* a, const void* b);
// Number of armed timers (tests).
uint32_t MPTmoCount();
#if MD_FAULTS
// Test hook: the timer thread looks at the clock again at once (after a test tick source moved),
// even when it is not waiting at this moment.
void MPTmoTestWake();
#endif

// Height-balanced ordered tree of opaque elements.
struct AvlNode {
    AvlNode* left;
    AvlNode* right;
    int balance;  // -1 left higher, 0, +1 right higher
    void* data;
};
using AvlCompare = int (*)(const void* a, const void* b);
using AvlRelease = void (*)(void* data);
using AvlAction = int (*)(void* data);

void avl_init(AvlNode** root);
// Inserts; an element that compares equal is replaced (the old one goes to release).
// Returns 0, or 1 when no node could be allocated.
int avl_insert(AvlNode** root, AvlCompare compare, void* data, AvlRelease release);
// compare(element, key): removes the first element met that compares equal; 1 removed, 0 not.
int avl_delete(AvlNode** root, AvlCompare compare, const void* key, AvlRelease release);
int avl_apply(AvlNode** root, AvlAction action);
void avl_free(AvlNode** root, AvlRelease release);
// compare(key, element)
void* avl_find(AvlNode** root, AvlCompare compare, const void* key);
// Height of the tree (tests check the balance).
int avl_height(AvlNode* root);
