/*
 * Runs callbacks at set times on one timer thread, on top of a small balanced tree. An armed timer
 * sits in two structures under g_lock: a hash table keyed by callback and argument, used to refuse
 * duplicates and to cancel, and a tree ordered by expiry, from which the thread takes what is due.
 * The thread sleeps until the earliest expiry or until g_wake is signalled, and drops the lock
 * around each callback. MPTimeout works only between the first MPTmoModuleInit and the last
 * MPTmoCleanup.
 */
#include "net/kit/mptmo.h"

#include "net/kit/mperrno.h"
#include "net/kit/mpevent.h"
#include "net/kit/mplog.h"
#include "net/kit/mpthread.h"
#include "net/kit/mptrace.h"

#include <cstdlib>
#include <new>

// ---- ordered tree ----

namespace {

// Restores balance at p, two levels heavier on the left whose left child leans left (one rotation)
// or right (two rotations); used after an insert and after a removal.
void rotate_left_heavy(AvlNode*& p)
{
    // A balance is the right height minus the left height. The left child must lean one way here:
    // a level child, possible only after a removal, is handled by right_shrunk before it calls
    // this.
    AvlNode* l = p->left;
    if (l->balance == -1) {
        p->left = l->right;
        l->right = p;
        p->balance = 0;
        l->balance = 0;
        p = l;
    } else {
        AvlNode* r = l->right;
        l->right = r->left;
        p->left = r->right;
        r->left = l;
        r->right = p;
        // The middle node's subtrees are shared out between p and l. If it leaned left, p receives
        // the shorter right one and ends one level heavier on the right; if it leaned right, l
        // ends heavier on the left.
        p->balance = r->balance == -1 ? 1 : 0;
        l->balance = r->balance == 1 ? -1 : 0;
        r->balance = 0;
        p = r;
    }
}

// The mirror of rotate_left_heavy.
void rotate_right_heavy(AvlNode*& p)
{
    AvlNode* r = p->right;
    if (r->balance == 1) {
        p->right = r->left;
        r->left = p;
        p->balance = 0;
        r->balance = 0;
        p = r;
    } else {
        AvlNode* l = r->left;
        r->left = l->right;
        p->right = l->left;
        l->right = r;
        l->left = p;
        p->balance = l->balance == 1 ? -1 : 0;
        r->balance = l->balance == -1 ? 1 : 0;
        l->balance = 0;
        p = l;
    }
}

// Inserts below p and sets grew when that subtree became one level higher, which tells the caller
// whether to adjust its own balance. When no node can be allocated, 1 is passed up before any
// balance changes, so the tree stays as it was.
int insert_rec(AvlNode*& p, AvlCompare compare, void* data, AvlRelease release, bool& grew)
{
    if (p == nullptr) {
        p = new (std::nothrow) AvlNode{nullptr, nullptr, 0, data};
        if (p == nullptr)
            return 1;
        grew = true;
        return 0;
    }
    int c = compare(data, p->data);
    // An equal element is replaced in place, so the shape does not change. The old data is
    // released unless it is the very pointer being inserted, which would otherwise be stored after
    // its release.
    if (c == 0) {
        if (release != nullptr && p->data != data)
            release(p->data);
        p->data = data;
        grew = false;
        return 0;
    }
    if (c < 0) {
        if (insert_rec(p->left, compare, data, release, grew) != 0)
            return 1;
        if (grew) {
            // Growth on the lighter side only evens p out, so it stops here. A level p now leans
            // and passes the growth up, and a p already leaning left is rotated back to its former
            // height.
            if (p->balance == 1) {
                p->balance = 0;
                grew = false;
            } else if (p->balance == 0)
                p->balance = -1;
            else {
                rotate_left_heavy(p);
                grew = false;
            }
        }
    } else {
        if (insert_rec(p->right, compare, data, release, grew) != 0)
            return 1;
        if (grew) {
            if (p->balance == -1) {
                p->balance = 0;
                grew = false;
            } else if (p->balance == 0)
                p->balance = 1;
            else {
                rotate_right_heavy(p);
                grew = false;
            }
        }
    }
    return 0;
}

// The left subtree of p became one lower.
void left_shrunk(AvlNode*& p, bool& shrunk)
{
    // p leaned towards the side that shrank, so it is now level but one lower: shrunk stays true
    // and the parent must adjust too.
    if (p->balance == -1) {
        p->balance = 0;
        return;
    }
    if (p->balance == 0) {
        p->balance = 1;
        shrunk = false;
        return;
    }
    AvlNode* r = p->right;
    // With a level right child one rotation is enough and the height is kept. For example, if p's
    // left is now 1 high and r's subtrees are both 2, p ends with 1 and 2, and r with 3 and 2, so
    // the total stays 4.
    if (r->balance == 0) {
        p->right = r->left;
        r->left = p;
        p->balance = 1;
        r->balance = -1;
        p = r;
        shrunk = false;
    } else {
        rotate_right_heavy(p);
    }
}

// The right subtree of p became one lower.
void right_shrunk(AvlNode*& p, bool& shrunk)
{
    if (p->balance == 1) {
        p->balance = 0;
        return;
    }
    if (p->balance == 0) {
        p->balance = -1;
        shrunk = false;
        return;
    }
    AvlNode* l = p->left;
    if (l->balance == 0) {
        p->left = l->right;
        l->right = p;
        p->balance = -1;
        l->balance = 1;
        p = l;
        shrunk = false;
    } else {
        rotate_left_heavy(p);
    }
}

// Unlinks the rightmost node of a non-empty subtree and hands its data out. That node has no right
// child, so its left child can take its place directly.
void remove_max(AvlNode*& p, void*& data, bool& shrunk)
{
    if (p->right != nullptr) {
        remove_max(p->right, data, shrunk);
        if (shrunk)
            right_shrunk(p, shrunk);
        return;
    }
    data = p->data;
    AvlNode* l = p->left;
    delete p;
    p = l;
    shrunk = true;
}

int delete_rec(AvlNode*& p, AvlCompare compare, const void* key, AvlRelease release, bool& shrunk)
{
    if (p == nullptr) {
        shrunk = false;
        return 0;
    }
    // The node's data is the first argument here, the reverse of insert_rec and avl_find, so a
    // positive result means the key lies to the left.
    int c = compare(p->data, key);
    if (c > 0) {
        int r = delete_rec(p->left, compare, key, release, shrunk);
        if (shrunk)
            left_shrunk(p, shrunk);
        return r;
    }
    if (c < 0) {
        int r = delete_rec(p->right, compare, key, release, shrunk);
        if (shrunk)
            right_shrunk(p, shrunk);
        return r;
    }
    if (release != nullptr)
        release(p->data);
    if (p->left == nullptr || p->right == nullptr) {
        AvlNode* child = p->left != nullptr ? p->left : p->right;
        delete p;
        p = child;
        shrunk = true;
        return 1;
    }
    // With two children the node stays and takes the data of its in-order predecessor, whose node
    // is freed instead. Pointers to tree nodes therefore do not survive a removal; pointers to the
    // data do.
    void* pred = nullptr;
    remove_max(p->left, pred, shrunk);
    p->data = pred;
    if (shrunk)
        left_shrunk(p, shrunk);
    return 1;
}

// Visits in ascending order and stops at the first action that returns 0. The result is 1 when the
// walk was completed, also for an empty tree.
int apply_rec(AvlNode* p, AvlAction action)
{
    if (p == nullptr)
        return 1;
    if (!apply_rec(p->left, action))
        return 0;
    if (!action(p->data))
        return 0;
    return apply_rec(p->right, action);
}

// Children go before their parent, because the links are read from a node that is deleted last.
// The release function must not use the tree, which is partly freed by then.
void free_rec(AvlNode* p, AvlRelease release)
{
    if (p == nullptr)
        return;
    free_rec(p->left, release);
    free_rec(p->right, release);
    if (release != nullptr)
        release(p->data);
    delete p;
}

} // namespace

void avl_init(AvlNode** root) { *root = nullptr; }

int avl_insert(AvlNode** root, AvlCompare compare, void* data, AvlRelease release)
{
    bool grew = false;
    return insert_rec(*root, compare, data, release, grew);
}

// Returns 1 when an element was removed and 0 when none matched, unlike avl_insert, where 0 is
// success.
int avl_delete(AvlNode** root, AvlCompare compare, const void* key, AvlRelease release)
{
    bool shrunk = false;
    return delete_rec(*root, compare, key, release, shrunk);
}

int avl_apply(AvlNode** root, AvlAction action) { return apply_rec(*root, action); }

void avl_free(AvlNode** root, AvlRelease release)
{
    free_rec(*root, release);
    *root = nullptr;
}

void* avl_find(AvlNode** root, AvlCompare compare, const void* key)
{
    for (AvlNode* p = *root; p != nullptr;) {
        int c = compare(key, p->data);
        if (c == 0)
            return p->data;
        p = c < 0 ? p->left : p->right;
    }
    return nullptr;
}

int avl_height(AvlNode* root)
{
    if (root == nullptr)
        return 0;
    int l = avl_height(root->left), r = avl_height(root->right);
    return 1 + (l > r ? l : r);
}

// ---- timeouts ----

namespace {

// MPTmoModuleInit waits for the timer thread to move the state from quiescent to running.
// MPTmoCleanup sets stopping, the thread answers with stopped, and cleanup returns it to quiescent
// so that the module can start again.
enum { TMO_QUIESCENT = 0, TMO_RUNNING = 1, TMO_STOPPING = 2, TMO_STOPPED = 3 };
constexpr uint32_t kBuckets = 31;

// A circular doubly linked list: head->prev is the tail and no link is null, so walks are bounded
// by count.
struct Bucket {
    MPTmoHndl* head = nullptr;
    uint32_t count = 0;
};

MPMutex g_lock;  // the timeout lock: hash table, tree, handles, module state
Bucket g_hash[kBuckets];
AvlNode* g_tree = nullptr;
int g_state = TMO_QUIESCENT;
int g_users = 0;
// Never destroyed: the timer thread may still wait on them while the process exits.
MPEvent& g_wake = *new MPEvent;
MPEvent& g_stop = *new MPEvent;
MPEvent& g_start = *new MPEvent;
MPThreadHndl g_thread = nullptr;
std::mutex g_users_lock;  // serialises module start and stop
// Handles in the hash table, including periodic timers whose callback is running and the kit's own
// time renewal timer.
uint32_t g_count = 0;
// The timer thread's wait (under g_lock) for the next expiry or a wake.
#if MD_FAULTS
bool g_rescan = false;  // MPTmoTestWake came: the next wait is skipped
void wait_for_wake(const MPTime* limit)
{
    // The flag makes a test wake count even when the thread was not waiting at the time it came.
    if (!g_rescan)
        MPEventWait(&g_wake, &g_lock, limit);
    g_rescan = false;
}
#else
void wait_for_wake(const MPTime* limit) { MPEventWait(&g_wake, &g_lock, limit); }
#endif

uint32_t bucket_of(MPTmoCallback cb, uintptr_t arg)
{
    return uint32_t((reinterpret_cast<uintptr_t>(cb) + arg) % kBuckets);
}

MPTmoHndl* hash_find(MPTmoCallback cb, uintptr_t arg)
{
    Bucket& b = g_hash[bucket_of(cb, arg)];
    MPTmoHndl* h = b.head;
    for (uint32_t i = 0; i < b.count; ++i, h = h->next)
        if (h->callback == cb && h->arg == arg)
            return h;
    return nullptr;
}

void hash_add(MPTmoHndl* h)
{
    Bucket& b = g_hash[bucket_of(h->callback, h->arg)];
    if (b.head == nullptr) {
        h->next = h->prev = h;
        b.head = h;
    } else {
        MPTmoHndl* tail = b.head->prev;
        h->prev = tail;
        h->next = b.head;
        tail->next = h;
        b.head->prev = h;
    }
    b.count++;
    g_count++;
}

// The bucket is found again from callback and arg, so these must not change while the handle is in
// the table.
void hash_remove(MPTmoHndl* h)
{
    Bucket& b = g_hash[bucket_of(h->callback, h->arg)];
    if (b.count == 1)
        b.head = nullptr;
    else {
        h->prev->next = h->next;
        h->next->prev = h->prev;
        if (b.head == h)
            b.head = h->next;
    }
    h->next = h->prev = nullptr;
    b.count--;
    g_count--;
}

MPTmoHndl* g_inserting = nullptr;

// avl_insert passes the new handle as a. One comparison that sends it right means an earlier timer
// exists, so earliest survives only if the path goes left at every step or the tree is empty.
int schedule_compare(const void* a, const void* b)
{
    int c = MPTmoCompare(a, b);
    if (c > 0 && a == g_inserting)
        g_inserting->earliest = 0;
    return c;
}

// Under the timeout lock.
int schedule(MPTmoHndl* h)
{
    h->earliest = 1;
    g_inserting = h;
    int r = avl_insert(&g_tree, schedule_compare, h, nullptr);
    g_inserting = nullptr;
    if (r != 0)
        return 1;
    // The thread may be sleeping until a later expiry, or without a limit, so a new earliest timer
    // has to wake it to shorten the wait.
    if (h->earliest)
        MPEventSignal(&g_wake);
    return 0;
}

// The first element on the left spine that is due at `now`.
MPTmoHndl* due_handle(const MPTime* now)
{
    // The spine runs from the root down to the earliest timer, so if nothing on it is due, nothing
    // in the tree is. The timer found need not be the earliest: with 20 at the root, 10 to its
    // left and now at 25, 20 is taken before 10.
    for (AvlNode* p = g_tree; p != nullptr; p = p->left) {
        MPTmoHndl* h = static_cast<MPTmoHndl*>(p->data);
        if (MPTimeLessEqual(&h->expiry, now))
            return h;
    }
    return nullptr;
}

MPTmoHndl* earliest_handle()
{
    AvlNode* p = g_tree;
    if (p == nullptr)
        return nullptr;
    while (p->left != nullptr)
        p = p->left;
    return static_cast<MPTmoHndl*>(p->data);
}

// Passed to avl_free when the thread stops. The handle leaves the hash table first because
// hash_remove reads its fields.
void release_all(void* data)
{
    MPTmoHndl* h = static_cast<MPTmoHndl*>(data);
    hash_remove(h);
    MPTmoHndlFree(h);
}

void timer_thread(void*)
{
    MPMutexLock(&g_lock);
    if (g_state != TMO_QUIESCENT)
        MPLOG(2, "MPTmoThread: Timeout Module is not in quiescent state 0x%x", g_state);
    g_state = TMO_RUNNING;
    MPEventSignal(&g_start);
    bool limited = false;
    MPTime limit{0, 0, 0};
    while (g_state != TMO_STOPPING) {
        // With no timer armed there is no limit, and only a signal on g_wake ends the wait.
        wait_for_wake(limited ? &limit : nullptr);
        MPTime now;
        MPTimeGet(&now);
        while (g_state != TMO_STOPPING) {
            MPTmoHndl* h = due_handle(&now);
            if (h == nullptr)
                break;
            // The handle must leave the tree before its expiry changes, since the expiry decides
            // where it is found.
            avl_delete(&g_tree, MPTmoCompare, h, nullptr);
            // Copied because the handle may be gone when the callback runs: a one-shot is freed
            // below, and a periodic one can be cancelled once the lock is dropped.
            MPTmoCallback cb = h->callback;
            uintptr_t arg = h->arg;
            if (h->periodic) {
                // The next expiry counts from the last one, not from now, so the period does not
                // drift and a late thread catches up. With expiry 1000 ms, period 100 and now
                // 1250, the callback runs for 1000, 1100 and 1200, and the timer is then armed for
                // 1300.
                MPTimeAddMs(&h->expiry, h->period);
                schedule(h);
            } else {
                // A one-shot leaves the table before its callback runs, so the callback can arm
                // the same callback and argument again.
                h->state = MP_TMO_FIRED;
                hash_remove(h);
                MPTmoHndlFree(h);
            }
            // Without the lock, a slow callback does not hold up other threads that arm or cancel
            // timers. The state can change meanwhile, which is why the inner loop tests it again.
            MPMutexUnlock(&g_lock);
            cb(arg);
            MPMutexLock(&g_lock);
        }
        MPTmoHndl* first = earliest_handle();
        if (first == nullptr)
            limited = false;
        else {
            limited = true;
            if (MPTimeLessEqual(&first->expiry, &now))
                limit = MPTime{0, 0, 0};
            else
                MPTimeSubtract(&first->expiry, &now, &limit);
            // Sub-millisecond remainders would round down to a busy wait.
            if (limit.sec == 0 && limit.ms == 0 && limit.us > 0)
                limit.ms = 1;
        }
    }
    // Timers still armed at the stop are freed without running their callbacks.
    avl_free(&g_tree, release_all);
    g_state = TMO_STOPPED;
    MPEventSignal(&g_stop);
    MPMutexUnlock(&g_lock);
}

} // namespace

int MPTmoCompare(const void* a, const void* b)
{
    if (a == b)
        return 0;
    const MPTmoHndl* x = static_cast<const MPTmoHndl*>(a);
    const MPTmoHndl* y = static_cast<const MPTmoHndl*>(b);
    if (MPTimeLess(&x->expiry, &y->expiry))
        return -1;
    if (MPTimeGreater(&x->expiry, &y->expiry))
        return 1;
    // Equal expiries are ordered by address, so 0 means the same handle. Otherwise avl_insert
    // would replace one of two timers due at the same millisecond.
    return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b) ? -1 : 1;
}

void MPTmoHndlFree(MPTmoHndl* handle)
{
    if (handle == nullptr) {
        MPLOG(2, "MPTmoHndlFree: Attempt to free null MP Timeout Handle.");
        return;
    }
    free(handle);
}

// Returns 0 when the timer is armed, or 1 with the thread's error code set. A one-shot may have 0
// ms and is due at once; the minimum applies only to periodic timers.
int MPTimeout(MPTmoCallback callback, uintptr_t arg, uint32_t ms, int periodic)
{
    if (callback == nullptr || (periodic && ms < MP_TMO_MIN_PERIOD)) {
        MPLOG(3, "MPTimeout: Invalid parameters %p %#jx %u %u", reinterpret_cast<void*>(callback), uintmax_t(arg), ms,
              unsigned(periodic));
        MPErrorSet(MP_ERR_INVAL);
        return 1;
    }
    MPTmoHndl* h = static_cast<MPTmoHndl*>(calloc(1, sizeof(MPTmoHndl)));
    if (h == nullptr) {
        MPLOG(1, "MPTimeout: Unable to allocate timeout handle.");
        MPErrorSet(MP_ERR_NOMEM);
        return 1;
    }
    MPTimeGet(&h->expiry);
    MPTimeAddMs(&h->expiry, ms);
    h->state = MP_TMO_ARMED;
    h->periodic = periodic ? 1 : 0;
    h->callback = callback;
    h->arg = arg;
    h->period = ms;
    MPMutexLock(&g_lock);
    // Tested under the lock, so no timer can be added once MPTmoCleanup has set the stopping
    // state.
    if (g_state != TMO_RUNNING) {
        MPMutexUnlock(&g_lock);
        free(h);
        MPLOG(3, "MPTimeout: Timeout Module is not running.");
        MPErrorSet(MP_ERR_INVAL);
        return 1;
    }
    // Callback and argument together are the timer's identity for MPUntimeout, so a pair can be
    // armed only once at a time.
    if (hash_find(callback, arg) != nullptr) {
        MPMutexUnlock(&g_lock);
        free(h);
        MPErrorSet(MP_ERR_EXISTS);
        MPLOG_DEFER(3, "MPTimeout: Already have a timer for %p %#jx", reinterpret_cast<void*>(callback),
                    uintmax_t(arg));
        return 1;
    }
    hash_add(h);
    // Fails when the tree node cannot be allocated; the table entry is then undone so that both
    // structures hold the same timers.
    if (schedule(h) != 0) {
        hash_remove(h);
        MPMutexUnlock(&g_lock);
        free(h);
        MPLOG(1, "MPTimeout: Unable to allocate timeout handle.");
        MPErrorSet(MP_ERR_NOMEM);
        return 1;
    }
    MPMutexUnlock(&g_lock);
    return 0;
}

// Cancels without waiting for a callback already under way. A one-shot that has fired gives
// MP_ERR_NOENT, and a periodic one may still be in its callback when this returns 0, so what arg
// refers to must outlive that call.
int MPUntimeout(MPTmoCallback callback, uintptr_t arg)
{
    if (callback == nullptr) {
        MPLOG(3, "MPUntimeout: Invalid parameters %p %#jx", reinterpret_cast<void*>(callback), uintmax_t(arg));
        MPErrorSet(MP_ERR_INVAL);
        return 1;
    }
    MPMutexLock(&g_lock);
    MPTmoHndl* h = hash_find(callback, arg);
    if (h == nullptr) {
        MPMutexUnlock(&g_lock);
        MPErrorSet(MP_ERR_NOENT);
        MPLOG_DEFER(3, "MPUntimeout: %p, %#jx: No such timer event.", reinterpret_cast<void*>(callback),
                    uintmax_t(arg));
        return 1;
    }
    MP_INVARIANT(h->state == MP_TMO_ARMED);
    // The thread is not woken even if this was the earliest timer: it wakes at the old limit,
    // finds nothing due and works out a new one.
    int removed = avl_delete(&g_tree, MPTmoCompare, h, nullptr);
    MP_INVARIANT(removed == 1);
    hash_remove(h);
    MPTmoHndlFree(h);
    MPMutexUnlock(&g_lock);
    return 0;
}

uint32_t MPTmoCount()
{
    MPMutexLock(&g_lock);
    uint32_t n = g_count;
    MPMutexUnlock(&g_lock);
    return n;
}

#if MD_FAULTS
void MPTmoTestWake()
{
    MPMutexLock(&g_lock);
    g_rescan = true;
    MPEventSignal(&g_wake);
    MPMutexUnlock(&g_lock);
}
#endif

int MPTmoModuleInit()
{
    std::lock_guard<std::mutex> users(g_users_lock);
    // Only the first user starts the module; later calls just add to the count that MPTmoCleanup
    // takes down.
    if (g_users++ > 0)
        return 0;
    MPTRACE("tmo_mini", -1, 0, 0, 0, 0);
    MPMutexLock(&g_lock);
    if (g_state != TMO_QUIESCENT)
        MPLOG(2, "MPTmoModuleInit: Timeout Module is not in quiescent state 0x%x", g_state);
    MPEventCreate(&g_wake, nullptr);
    MPEventCreate(&g_stop, nullptr);
    MPEventCreate(&g_start, nullptr);
    // The time base has to be set before the thread or a first timer reads kit time.
    MPModuleStartTimeReset(0);
    g_thread = MPThreadCreate(timer_thread, nullptr, 1, 0x20000);
    if (g_thread == nullptr) {
        MPLOG(1, "MPTmoModuleInit: Unable to create timeout thread.");
        MPMutexUnlock(&g_lock);
        mp_error_exit(MP_SOURCE, __LINE__, 1, "Failed to initialize TMO thread, aborting.");
    }
    // g_lock has been held since before the thread was created, so its start signal cannot come
    // before this wait. The state is what decides below, not the result of the wait.
    MPEventWaitMs(&g_start, &g_lock, 2000);
    if (g_state != TMO_RUNNING) {
        MPLOG(2, "MPTmoModuleInit: timeout thread failed to initialize.");
        MPMutexUnlock(&g_lock);
        mp_error_exit(MP_SOURCE, __LINE__, 1, "Failed to initialize TMO thread, aborting.");
    }
    MPMutexUnlock(&g_lock);
    MPThreadPrioritySet(g_thread, MP_PRIO_ABOVE_NORMAL);
    // Armed only after the thread is running, because MPTimeout refuses timers in any other state.
    MPTimeout(MPTimeBaseRenew, 0, MP_TMO_RENEW_PERIOD, 1);  // kit time carried on, not re-read
    MPEventDestroy(&g_start);
    return 0;
}

int MPTmoCleanup()
{
    std::lock_guard<std::mutex> users(g_users_lock);
    if (g_users == 0)
        return 0;
    if (--g_users > 0)
        return 0;
    MPTRACE("tmo_mcle", -1, 0, 0, 0, 0);
    MPMutexLock(&g_lock);
    g_state = TMO_STOPPING;
    MPEventSignal(&g_wake);
    if (g_state != TMO_STOPPED)
        MPEventWaitMs(&g_stop, &g_lock, 2000);
    if (g_state != TMO_STOPPING && g_state != TMO_STOPPED)
        MPLOG(3, "MPTmoCleanup: Timeout thread is in unexpected state %d\n", g_state);
    // The lock must be free before the join: a thread coming back from a callback needs it to see
    // the stopping state and finish.
    MPMutexUnlock(&g_lock);
    // The thread may still be finishing a callback; wait for it before anything is torn down.
    MPThreadJoin(g_thread);
    g_thread = nullptr;
    MPMutexLock(&g_lock);
    MPEventDestroy(&g_wake);
    MPEventDestroy(&g_stop);
    g_state = TMO_QUIESCENT;
    MPMutexUnlock(&g_lock);
    return 0;
}
