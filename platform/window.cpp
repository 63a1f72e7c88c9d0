/*
 * Keeps windows, menus and per-thread message queues in memory, with the message rules of the
 * Win32 API. A window belongs to the thread that created it, and on_owner() carries work on its
 * state to that thread: directly when already there, otherwise through the owner's queue while the
 * sender sleeps. Owners take such calls in peek_message(), get_message() and
 * wait_for_messages_or(), so an owner that stops calling these stalls its senders. One registry
 * mutex guards the queues, classes, menus and message box records. A backend, when set, is told of
 * changes and can read the new state back.
 */
#include "platform/window.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/backend.h"
#include "platform/memory.h"
#include "platform/responder.h"

namespace platform {

// Guarded by the registry's mutex. Deleting an item leaves it in items and notes its id in
// deleted, so readers of the list have to filter by that set.
struct Menu {
    std::map<int, bool> checked;
    std::set<int> deleted;
    std::vector<MenuItem> items;
};

// The plain fields need no lock as long as they are touched on the owner's thread, which
// on_owner() arranges. Destroying a window only clears alive; the record stays allocated, so an
// old handle can still be asked whether it is alive.
struct Window {
    std::string class_name;
    WNDPROC proc = nullptr;
    std::string title;
    unsigned style = 0;
    int x = 0, y = 0, width = 0, height = 0;
    HWND parent = nullptr;
    int id = 0;
    std::thread::id owner;
    std::atomic<bool> alive{true};
    bool visible = false;
    bool minimized = false;
    bool enabled = true;
    HMENU menu = nullptr;
    std::vector<HWND> children;
    // Trackbar state.
    int range_min = 0, range_max = 100, pos = 0, sel_start = 0, sel_end = 0;
    // Dialog item texts.
    std::map<int, std::string> items;
    // List box entries and selection; a check box's state.
    std::vector<std::string> list;
    int cur_sel = LB_ERR;
    int check = 0;
    // A modal dialog's end.
    bool dialog_ended = false;
    LRESULT dialog_result = 0;
    Surface surface;
};

namespace {

// With a waiting sender the item lies on that sender's stack, so it must not be touched once done
// is set and the mutex released. A detached item lies on the heap.
struct SentItem {
    std::function<LRESULT()> call;
    LRESULT result = 0;
    bool done = false;
    // Nobody waits for it: the owner deletes it once handled.
    bool detached = false;
};

// One thread's incoming work: sent calls are handled before posted messages are looked at.
// seen_wake is the registry's wake_seq as the owner last saw it.
struct ThreadQueue {
    std::deque<SentItem*> sent;
    std::deque<Msg> posted;
    std::condition_variable cv;
    std::uint64_t seen_wake = 0;
    int wake_fd = -1;  // written too where the owner waits in poll()
};

// The cv notified, and the owner's descriptor written when it has one (an
// eventfd: a write never blocks, and many become one readable count).
void notify(ThreadQueue& q) {
    q.cv.notify_all();
    if (q.wake_fd >= 0) {
        // An eventfd refuses writes shorter than eight bytes, hence the 64-bit one.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(q.wake_fd, &one, sizeof one);
    }
}

// The mutex guards the members except the atomic focus. References into queues stay valid while
// other threads add theirs, because a std::map does not move its nodes; waits below rely on this.
struct Registry {
    std::mutex mutex;
    std::condition_variable sent_done;
    std::map<std::string, WindowClass> classes;
    std::vector<std::unique_ptr<Window>> windows;
    std::vector<std::unique_ptr<Menu>> menus;
    std::map<std::thread::id, ThreadQueue> queues;
    std::uint64_t wake_seq = 0;
    std::vector<MessageBoxRecord> boxes;
    bool quiet = false;
    MessageBoxPrinter printer = nullptr;
    std::atomic<HWND> focus{nullptr};
};

std::atomic<Backend*> current_backend{nullptr};

// Tells the backend, if there is one.
template <typename F>
void tell(F&& f) {
    if (Backend* b = current_backend.load()) f(*b);
}

Registry& reg() {
    // Never destroyed: a worker that has just reported its end still wakes the
    // waiters through it while the main thread may already be leaving main().
    static Registry* r = new Registry;
    return *r;
}

LRESULT trackbar_state(HWND h, unsigned msg, WPARAM w, LPARAM l);

// The state is changed first and the backend told afterwards, so it reads the new values. Plain
// queries fall through without telling it.
LRESULT trackbar_proc(HWND h, unsigned msg, WPARAM w, LPARAM l) {
    const LRESULT result = trackbar_state(h, msg, w, l);
    switch (msg) {
        case TBM_SETPOS:
        case TBM_SETRANGE:
        case TBM_SETSEL:
        case TBM_SETSELSTART:
        case TBM_SETSELEND:
        case TBM_CLEARSEL: tell([h](Backend& b) { b.control_changed(h); }); break;
        default: break;
    }
    return result;
}

LRESULT trackbar_state(HWND h, unsigned msg, WPARAM w, LPARAM l) {
    auto clamp = [h](int v) { return v < h->range_min ? h->range_min : (v > h->range_max ? h->range_max : v); };
    switch (msg) {
        case TBM_GETPOS: return h->pos;
        case TBM_GETRANGEMIN: return h->range_min;
        case TBM_GETRANGEMAX: return h->range_max;
        case TBM_SETPOS: h->pos = clamp(static_cast<int>(l)); return 0;
        case TBM_SETRANGE:
            // Both ends are packed into one value as signed 16-bit halves. 0x0064FFFF gives a
            // minimum of -1 and a maximum of 100; without the cast the minimum would read as
            // 65535.
            h->range_min = static_cast<std::int16_t>(low_word(static_cast<std::uintptr_t>(l)));
            h->range_max = static_cast<std::int16_t>(high_word(static_cast<std::uintptr_t>(l)));
            // A narrower range can leave the position outside: 80 becomes 50 when the range
            // shrinks to 0..50.
            h->pos = clamp(h->pos);
            return 0;
        case TBM_SETSEL:
            h->sel_start = static_cast<std::int16_t>(low_word(static_cast<std::uintptr_t>(l)));
            h->sel_end = static_cast<std::int16_t>(high_word(static_cast<std::uintptr_t>(l)));
            return 0;
        // Unlike TBM_SETSEL, these two carry one end as a whole value, not as a 16-bit half.
        case TBM_SETSELSTART: h->sel_start = static_cast<int>(l); return 0;
        case TBM_SETSELEND: h->sel_end = static_cast<int>(l); return 0;
        case TBM_GETSELSTART: return h->sel_start;
        case TBM_GETSELEND: return h->sel_end;
        case TBM_CLEARSEL: h->sel_start = h->sel_end = 0; return 0;
        default: return def_window_proc(h, msg, w, l);
    }
}

LRESULT list_box_state(HWND h, unsigned msg, WPARAM w, LPARAM l);

LRESULT list_box_proc(HWND h, unsigned msg, WPARAM w, LPARAM l) {
    const LRESULT result = list_box_state(h, msg, w, l);
    switch (msg) {
        case LB_ADDSTRING:
        case LB_DELETESTRING:
        case LB_RESETCONTENT:
        case LB_SETCURSEL: tell([h](Backend& b) { b.control_changed(h); }); break;
        default: break;
    }
    return result;
}

LRESULT list_box_state(HWND h, unsigned msg, WPARAM w, LPARAM l) {
    const int count = static_cast<int>(h->list.size());
    switch (msg) {
        // The text is copied into the list, so the caller's buffer is free afterwards. The count
        // from before the insertion is the new entry's index.
        case LB_ADDSTRING: h->list.emplace_back(reinterpret_cast<const char*>(l)); return count;
        case LB_DELETESTRING: {
            const int i = static_cast<int>(w);
            if (i < 0 || i >= count) return LB_ERR;
            h->list.erase(h->list.begin() + i);
            // A list box keeps no selection past the entry it removed.
            if (h->cur_sel == i || h->cur_sel >= count - 1) h->cur_sel = LB_ERR;
            // count was taken before the erase, so this is the number of entries left.
            return count - 1;
        }
        case LB_RESETCONTENT:
            h->list.clear();
            h->cur_sel = LB_ERR;
            return 0;
        case LB_SETCURSEL: {
            const int i = static_cast<int>(static_cast<std::intptr_t>(w));
            if (i < 0 || i >= count) {
                h->cur_sel = LB_ERR;
                // Both cases clear the selection, but only -1 is a proper request to do so and
                // returns 0; another index outside the list returns LB_ERR.
                return i == -1 ? 0 : LB_ERR;
            }
            h->cur_sel = i;
            return i;
        }
        case LB_GETCURSEL: return h->cur_sel;
        case LB_GETCOUNT: return count;
        default: return def_window_proc(h, msg, w, l);
    }
}

LRESULT button_proc(HWND h, unsigned msg, WPARAM w, LPARAM l) {
    switch (msg) {
        case BM_GETCHECK: return h->check;
        case BM_SETCHECK:
            h->check = static_cast<int>(w);
            tell([h](Backend& b) { b.control_changed(h); });
            return 0;
        default: return def_window_proc(h, msg, w, l);
    }
}

// Creates the queue on a thread's first use. The caller must hold the registry's mutex, since this
// may insert into the map.
ThreadQueue& queue_of(std::thread::id id) { return reg().queues[id]; }

// Runs call on the thread that owns hwnd and returns its result; from another
// thread it waits until the owner handles sent messages.
LRESULT on_owner(HWND hwnd, const std::function<LRESULT()>& call) {
    // A missing or dead window gives 0 without running call, which a caller cannot tell from a
    // call that returned 0.
    if (!hwnd || !hwnd->alive.load()) return 0;
    // Run directly, since queueing to itself would leave the thread waiting for its own answer.
    // This also lets calls on the owner's thread nest.
    if (hwnd->owner == std::this_thread::get_id()) return call();
    Registry& r = reg();
    SentItem item;
    item.call = call;
    std::unique_lock<std::mutex> lock(r.mutex);
    ThreadQueue& q = queue_of(hwnd->owner);
    q.sent.push_back(&item);
    notify(q);
    // Told with the registry's mutex held, so wake() must not call functions here that lock it.
    tell([&](Backend& b) { b.wake(hwnd->owner); });
    // The condition variable is shared by the waiting senders, so each checks its own item. A
    // sleeping sender handles nothing sent to it, so the owner must not send back to it from
    // inside the call.
    r.sent_done.wait(lock, [&] { return item.done; });
    return item.result;
}

void handle_sent_messages() {
    Registry& r = reg();
    std::unique_lock<std::mutex> lock(r.mutex);
    ThreadQueue& q = queue_of(std::this_thread::get_id());
    while (!q.sent.empty()) {
        SentItem* item = q.sent.front();
        // Taken off before it runs: the call may handle messages itself, and must not meet this
        // item again.
        q.sent.pop_front();
        // The call may send, post or open windows, which need the mutex.
        lock.unlock();
        LRESULT result = item->call();
        if (item->detached) {
            delete item;
            lock.lock();
            continue;
        }
        lock.lock();
        // Result and done change together under the mutex. After the next unlock the sender may
        // return and its item be gone.
        item->result = result;
        item->done = true;
        r.sent_done.notify_all();
    }
}

}  // namespace

bool register_class(const WindowClass& wc) {
    Registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mutex);
    // A name already taken keeps its first class, and the result is false.
    return r.classes.emplace(wc.name, wc).second;
}

HWND create_window(const std::string& class_name, const std::string& title, unsigned style, int x, int y, int width,
                   int height, HWND parent, int id) {
    Registry& r = reg();
    WNDPROC proc = nullptr;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        // Registered classes are looked up before the built-in names, so a program can put its own
        // procedure behind "BUTTON", say. A name found in neither place gives a null handle.
        auto it = r.classes.find(class_name);
        if (it != r.classes.end()) {
            proc = it->second.proc;
        } else if (class_name == "msctls_trackbar32") {
            proc = trackbar_proc;
        } else if (class_name == "LISTBOX") {
            proc = list_box_proc;
        } else if (class_name == "BUTTON") {
            proc = button_proc;
        } else if (class_name == "#32770" || class_name == "STATIC" || class_name == "EDIT") {
            proc = def_window_proc;
        } else {
            return nullptr;
        }
    }
    auto w = std::make_unique<Window>();
    w->class_name = class_name;
    w->proc = proc;
    w->title = title;
    w->style = style;
    w->x = x == CW_USEDEFAULT ? 0 : x;
    w->y = y;
    w->width = width;
    w->height = height;
    w->parent = parent;
    w->id = id;
    // The creating thread becomes the owner for good and has to keep handling messages for this
    // window.
    w->owner = std::this_thread::get_id();
    w->visible = (style & WS_VISIBLE) != 0;
    w->enabled = (style & WS_DISABLED) == 0;
    HWND h = w.get();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.windows.push_back(std::move(w));
    }
    // The parent may belong to another thread, and its list of children is changed only there. A
    // parent already gone takes no child, though the window is still created.
    if (parent)
        on_owner(parent, [&] {
            parent->children.push_back(h);
            return LRESULT(0);
        });
    // The backend learns of the window before WM_CREATE runs, so changes the procedure makes there
    // concern a window it already knows.
    tell([h](Backend& b) { b.window_created(h); });
    h->proc(h, WM_CREATE, 0, 0);
    return h;
}

// A second call does nothing, because on_owner() turns away a window that is no longer alive.
void destroy_window(HWND hwnd) {
    on_owner(hwnd, [hwnd] {
        // Sent while the window and its children are still alive, so the procedure can read them
        // one last time.
        hwnd->proc(hwnd, WM_DESTROY, 0, 0);
        tell([hwnd](Backend& b) { b.window_destroyed(hwnd); });
        // Children are only marked dead here; they get no WM_DESTROY of their own.
        for (HWND c : hwnd->children) c->alive = false;
        hwnd->alive = false;
        HWND expected = hwnd;
        // Clears the focus only if this window still holds it, in one step, so a focus set
        // meanwhile by another thread is kept.
        reg().focus.compare_exchange_strong(expected, nullptr);
        return LRESULT(0);
    });
}

void set_window_proc(HWND hwnd, WNDPROC proc) {
    on_owner(hwnd, [=] {
        hwnd->proc = proc;
        return LRESULT(0);
    });
}

bool is_window(HWND hwnd) { return hwnd && hwnd->alive.load(); }

HWND find_window(const std::string& class_name) {
    Registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Windows with a parent are passed over, and among several matches the one created first wins.
    for (auto& w : r.windows)
        if (w->alive && !w->parent && w->class_name == class_name) return w.get();
    return nullptr;
}

HWND get_dlg_item(HWND parent, int id) {
    // The handle travels through on_owner() as an LRESULT, which must therefore be wide enough for
    // a pointer; 0 turns back into a null handle.
    return reinterpret_cast<HWND>(on_owner(parent, [parent, id] {
        for (HWND c : parent->children)
            if (c->alive && c->id == id) return reinterpret_cast<LRESULT>(c);
        return LRESULT(0);
    }));
}

int get_dlg_ctrl_id(HWND hwnd) { return hwnd ? hwnd->id : 0; }

LRESULT send_message(HWND hwnd, unsigned msg, WPARAM w, LPARAM l) {
    // The procedure is read on the owner's thread, when the call runs, so a set_window_proc()
    // queued earlier already counts.
    return on_owner(hwnd, [=] { return hwnd->proc(hwnd, msg, w, l); });
}

// Groups several window calls into one crossing to the owner: inside fn they find themselves on
// the right thread and run directly. The ran flag is needed because on_owner() returns 0 for a
// dead window too.
void call_on_owner(HWND hwnd, const std::function<void()>& fn) {
    bool ran = false;
    on_owner(hwnd, [&] {
        ran = true;
        fn();
        return LRESULT(0);
    });
    // A window that is gone (or none): the calls inside do nothing, as they
    // would one by one.
    if (!ran) fn();
}

// On the owner's thread, or without a living window, fn runs before this returns. Otherwise it
// runs at some later time, so whatever it refers to has to outlive this call.
void call_on_owner_later(HWND hwnd, std::function<void()> fn, bool wake_owner) {
    if (!hwnd || !hwnd->alive.load() || hwnd->owner == std::this_thread::get_id()) {
        fn();
        return;
    }
    auto* item = new SentItem;
    item->call = [fn = std::move(fn)] {
        fn();
        return LRESULT(0);
    };
    item->detached = true;
    Registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mutex);
    ThreadQueue& q = queue_of(hwnd->owner);
    q.sent.push_back(item);
    // Without a wake the item waits until the owner next handles sent messages for another reason,
    // still in its order among them.
    if (wake_owner) {
        notify(q);
        tell([&](Backend& b) { b.wake(hwnd->owner); });
    }
}

// Queues even on the owner's own thread, where send_message() would call the procedure at once.
// True means queued, not handled: dispatch_message() drops it if the window dies first.
bool post_message(HWND hwnd, unsigned msg, WPARAM w, LPARAM l) {
    if (!is_window(hwnd)) return false;
    Registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mutex);
    ThreadQueue& q = queue_of(hwnd->owner);
    q.posted.push_back(Msg{hwnd, msg, w, l});
    notify(q);
    tell([&](Backend& b) { b.wake(hwnd->owner); });
    return true;
}

void post_quit_message(int exit_code) {
    Registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mutex);
    ThreadQueue& q = queue_of(std::this_thread::get_id());
    // Joins the calling thread's queue behind what is already posted, so those messages are still
    // delivered first.
    q.posted.push_back(Msg{nullptr, WM_QUIT, static_cast<WPARAM>(exit_code), 0});
    notify(q);
    tell([](Backend& b) { b.wake(std::this_thread::get_id()); });
}

bool peek_message(Msg* out, HWND filter, bool remove) {
    // Done even if nothing is posted, so a thread that only polls still answers its senders.
    handle_sent_messages();
    Registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mutex);
    ThreadQueue& q = queue_of(std::this_thread::get_id());
    for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
        // WM_QUIT has no window, so a filter lets it through. Other messages passed over keep
        // their place in the queue.
        if (filter && it->hwnd != filter && it->message != WM_QUIT) continue;
        if (out) *out = *it;
        if (remove) q.posted.erase(it);
        return true;
    }
    return false;
}

bool get_message(Msg* out) {
    Registry& r = reg();
    for (;;) {
        handle_sent_messages();
        std::unique_lock<std::mutex> lock(r.mutex);
        ThreadQueue& q = queue_of(std::this_thread::get_id());
        if (!q.posted.empty()) {
            Msg m = q.posted.front();
            q.posted.pop_front();
            if (out) *out = m;
            // False ends the caller's loop, but the WM_QUIT message with its exit code has been
            // stored in out by then.
            return m.message != WM_QUIT;
        }
        // The mutex is held from the check to the sleep, so an arrival cannot be missed. A bare
        // wake_message_waiters() does not end this wait, as it adds nothing to either queue.
        if (q.sent.empty()) q.cv.wait(lock, [&] { return !q.sent.empty() || !q.posted.empty(); });
    }
}

LRESULT dispatch_message(const Msg& m) {
    if (!is_window(m.hwnd)) return 0;
    return send_message(m.hwnd, m.message, m.wparam, m.lparam);
}

LRESULT def_window_proc(HWND, unsigned, WPARAM, LPARAM) { return 0; }

void wait_for_messages_or(const std::function<bool()>& done, unsigned timeout_ms) {
    Registry& r = reg();
    // Fixed once, so repeated wakes do not stretch the timeout. With UINT_MAX it goes unused.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        handle_sent_messages();
        // Asked without the mutex held, so done() may itself call functions that lock it.
        if (done()) {
            // What was sent without waiting before done() turned true (by a
            // worker that has ended since, say) is handled too.
            handle_sent_messages();
            return;
        }
        std::unique_lock<std::mutex> lock(r.mutex);
        ThreadQueue& q = queue_of(std::this_thread::get_id());
        // The counter keeps a wake that comes between done() and the sleep: with seen_wake 4 and
        // wake_seq raised to 5, the wait returns at once and done() is asked again. Posted
        // messages do not end this wait and stay queued.
        auto ready = [&] { return !q.sent.empty() || q.seen_wake != r.wake_seq; };
        if (timeout_ms == UINT_MAX) {
            q.cv.wait(lock, ready);
        } else if (!q.cv.wait_until(lock, deadline, ready)) {
            // Time ran out with done() last seen false; nothing is returned, so the caller has to
            // check its condition itself.
            return;
        }
        q.seen_wake = r.wake_seq;
    }
}

void set_message_wake_fd(int fd) {
    Registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Belongs to the calling thread's queue; a negative value stops the writes. The descriptor is
    // not closed here.
    queue_of(std::this_thread::get_id()).wake_fd = fd;
}

void wake_message_waiters() {
    Registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Raised before the notifications and under the same mutex, so a woken thread finds its
    // seen_wake out of date. Which thread waits for what is not known here, so each queue is
    // notified.
    ++r.wake_seq;
    for (auto& [id, q] : r.queues) notify(q);
}

void set_window_text(HWND hwnd, const std::string& text) {
    // Capturing text by reference is sound because on_owner() returns only after the call has run.
    on_owner(hwnd, [&] {
        hwnd->title = text;
        tell([hwnd](Backend& b) { b.window_changed(hwnd); });
        return LRESULT(0);
    });
}

std::string get_window_text(HWND hwnd) {
    std::string t;
    on_owner(hwnd, [&] {
        t = hwnd->title;
        return LRESULT(0);
    });
    return t;
}

void move_window(HWND hwnd, int x, int y, int width, int height, bool) {
    on_owner(hwnd, [=] {
        // Compared before the fields are overwritten; a call that changes nothing sends no message
        // and does not tell the backend.
        bool moved = hwnd->x != x || hwnd->y != y;
        bool sized = hwnd->width != width || hwnd->height != height;
        hwnd->x = x;
        hwnd->y = y;
        hwnd->width = width;
        hwnd->height = height;
        if (moved || sized) tell([hwnd](Backend& b) { b.window_changed(hwnd); });
        if (sized) {
            // WM_SIZE carries the client area, so a window without a parent reports its size less
            // the frame.
            Rect c = get_client_rect(hwnd);
            hwnd->proc(hwnd, WM_SIZE, 0, make_long(c.width(), c.height()));
        }
        if (moved) hwnd->proc(hwnd, WM_MOVE, 0, make_long(x, y));
        return LRESULT(0);
    });
}

Rect get_window_rect(HWND hwnd) {
    Rect rc;
    on_owner(hwnd, [&] {
        rc = Rect{hwnd->x, hwnd->y, hwnd->x + hwnd->width, hwnd->y + hwnd->height};
        return LRESULT(0);
    });
    return rc;
}

Rect get_client_rect(HWND hwnd) {
    Rect rc;
    on_owner(hwnd, [&] {
        // Only windows without a parent have a frame. One smaller than its frame gets an empty
        // client area rather than a negative size.
        int fw = hwnd->parent ? 0 : FRAME_WIDTH;
        int fh = hwnd->parent ? 0 : FRAME_HEIGHT;
        rc = Rect{0, 0, hwnd->width > fw ? hwnd->width - fw : 0, hwnd->height > fh ? hwnd->height - fh : 0};
        return LRESULT(0);
    });
    return rc;
}

void show_window(HWND hwnd, int show_state) {
    on_owner(hwnd, [=] {
        hwnd->visible = show_state != 0;
        // These nonzero states count as visible too, so a window can be visible and minimized at
        // once.
        hwnd->minimized = show_state == 2 || show_state == 6 || show_state == 7;
        tell([hwnd](Backend& b) { b.window_changed(hwnd); });
        return LRESULT(0);
    });
}

bool is_visible(HWND hwnd) {
    return on_owner(hwnd, [hwnd] { return LRESULT(hwnd->visible); }) != 0;
}

bool is_minimized(HWND hwnd) {
    return on_owner(hwnd, [hwnd] { return LRESULT(hwnd->minimized); }) != 0;
}

void enable_window(HWND hwnd, bool enable) {
    on_owner(hwnd, [=] {
        const bool changed = hwnd->enabled != enable;
        hwnd->enabled = enable;
        if (changed) tell([hwnd](Backend& b) { b.window_changed(hwnd); });
        return LRESULT(0);
    });
}

bool is_window_enabled(HWND hwnd) {
    return on_owner(hwnd, [hwnd] { return LRESULT(hwnd->enabled); }) != 0;
}

void draw_dib_24(HWND hwnd, int x, int y, int width, int height, const std::uint8_t* bottom_up, int stride) {
    on_owner(hwnd, [&] {
        // A hidden window (sectorsnap's, kestrel's) would only copy each
        // picture aside for nobody.
        if (!hwnd->visible) return LRESULT(0);
        const Rect c = get_client_rect(hwnd);
        Surface& s = hwnd->surface;
        // The surface follows the client size only when something is drawn, so after a resize it
        // keeps the old size and picture until the next draw.
        if (s.width != c.width() || s.height != c.height()) {
            s.width = c.width();
            s.height = c.height();
            // A new surface is cleared and then mostly drawn over: its pages
            // come in one call rather than a fault each.
            const std::size_t bytes = static_cast<std::size_t>(3) * s.width * s.height;
            // Swapping with an empty vector frees the old pixels before the new ones are reserved,
            // so the two are not held together.
            std::vector<std::uint8_t>().swap(s.bgr);
            s.bgr.reserve(bytes);
            prefault(s.bgr.data(), bytes);
            // Fits the capacity reserved above, so the vector keeps the memory just prepared.
            s.bgr.assign(bytes, 0);
        }
        // Clip once, then copy whole row spans.
        const int x0 = x < 0 ? 0 : x, x1 = x + width > s.width ? s.width : x + width;
        // A picture 100 wide at x = -20 on a surface 320 wide gives x0 = 0 and x1 = 80: 80 pixels
        // a row, read from 20 pixels into the source. Nothing is left when x1 does not pass x0.
        if (x1 <= x0) return LRESULT(0);
        for (int r = 0; r < height; ++r) {
            const int sy = y + r;
            if (sy < 0 || sy >= s.height) continue;
            // The source keeps its lowest row first while the surface keeps its top row first: at
            // height 240, r = 0 reads row 239. stride counts bytes and may include padding;
            // surface rows are packed at three bytes a pixel.
            const std::uint8_t* src = bottom_up + static_cast<std::size_t>(height - 1 - r) * stride + 3 * (x0 - x);
            std::memcpy(s.bgr.data() + 3 * (static_cast<std::size_t>(sy) * s.width + x0), src,
                        static_cast<std::size_t>(3) * (x1 - x0));
        }
        tell([hwnd](Backend& b) { b.surface_changed(hwnd); });
        return LRESULT(0);
    });
}

Surface get_client_surface(HWND hwnd) {
    Surface out;
    on_owner(hwnd, [&] {
        // Copies the whole picture; read_client_surface() hands it over without a copy.
        out = hwnd->surface;
        return LRESULT(0);
    });
    return out;
}

void set_focus(HWND hwnd) { reg().focus = hwnd; }
HWND get_focus() { return reg().focus.load(); }
void set_foreground_window(HWND) {}
void message_beep() {}

HMENU create_menu() {
    Registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The registry owns the menu and the handle is its address, which stays the same as the vector
    // grows.
    r.menus.push_back(std::make_unique<Menu>());
    return r.menus.back().get();
}

void set_menu(HWND hwnd, HMENU menu) {
    on_owner(hwnd, [=] {
        hwnd->menu = menu;
        tell([hwnd](Backend& b) { b.menu_attached(hwnd); });
        return LRESULT(0);
    });
}

HMENU get_menu(HWND hwnd) {
    return reinterpret_cast<HMENU>(on_owner(hwnd, [hwnd] { return reinterpret_cast<LRESULT>(hwnd->menu); }));
}

void check_menu_item(HMENU menu, int id, bool checked) {
    if (!menu) return;
    {
        std::lock_guard<std::mutex> lock(reg().mutex);
        // A deleted item takes no check mark, and the backend is not told.
        if (menu->deleted.count(id)) return;
        menu->checked[id] = checked;
    }
    // Told after the mutex is released, so the backend can ask is_menu_item_checked() from inside
    // the call.
    tell([=](Backend& b) { b.menu_check_changed(menu, id); });
}

bool is_menu_item_checked(HMENU menu, int id) {
    if (!menu) return false;
    std::lock_guard<std::mutex> lock(reg().mutex);
    auto it = menu->checked.find(id);
    return it != menu->checked.end() && it->second;
}

void delete_menu_item(HMENU menu, int id) {
    if (!menu) return;
    std::lock_guard<std::mutex> lock(reg().mutex);
    menu->deleted.insert(id);
    menu->checked.erase(id);
    // Told with the mutex still held, unlike a check mark's change, so menu_item_deleted() must
    // not call the menu functions here.
    tell([=](Backend& b) { b.menu_item_deleted(menu, id); });
}

bool menu_has_item(HMENU menu, int id) {
    if (!menu) return false;
    std::lock_guard<std::mutex> lock(reg().mutex);
    // Only deletions are looked at, so an id that was not appended counts as present too.
    return !menu->deleted.count(id);
}

void append_menu_item(HMENU menu, const MenuItem& item) {
    if (!menu) return;
    std::lock_guard<std::mutex> lock(reg().mutex);
    menu->items.push_back(item);
}

std::vector<MenuItem> menu_items(HMENU menu) {
    if (!menu) return {};
    std::lock_guard<std::mutex> lock(reg().mutex);
    std::vector<MenuItem> out;
    // Items with id 0 are kept whatever was deleted, since several may share that id.
    for (const MenuItem& item : menu->items)
        if (item.id == 0 || !menu->deleted.count(item.id)) out.push_back(item);
    return out;
}

std::string menu_item_text(HMENU menu, int id) {
    if (!menu || id == 0) return "";
    std::lock_guard<std::mutex> lock(reg().mutex);
    if (menu->deleted.count(id)) return "";
    for (const MenuItem& item : menu->items)
        if (item.id == id) return item.text;
    return "";
}

std::string list_box_text(HWND list, int index) {
    std::string t;
    on_owner(list, [&] {
        // An index outside the list leaves the text empty.
        if (index >= 0 && index < static_cast<int>(list->list.size())) t = list->list[index];
        return LRESULT(0);
    });
    return t;
}

// Works a dialog from start to end without a message loop of its own: the window and controls are
// made, the procedure sets them up, the responder acts on them, and the result is read before the
// window goes.
LRESULT dialog_box(const DialogTemplate& tpl, HWND owner, WNDPROC proc) {
    HWND d = create_window("#32770", tpl.caption, 0, 0, 0, tpl.width, tpl.height, nullptr, tpl.resource);
    // Made before WM_INITDIALOG, so the procedure can already find them with get_dlg_item().
    for (const DialogControl& c : tpl.controls) create_window(c.class_name, c.text, c.style, 0, 0, 0, 0, d, c.id);
    d->proc = proc;
    proc(d, WM_INITDIALOG, 0, 0);
    if (!d->dialog_ended) responder().work_dialog(tpl.resource, d);
    // If neither setup nor responder ended the dialog, it is cancelled through its own procedure.
    // Should that not end it either, the result is IDCANCEL.
    if (!d->dialog_ended) proc(d, WM_COMMAND, IDCANCEL, 0);
    const LRESULT result = d->dialog_ended ? d->dialog_result : IDCANCEL;
    // Swapped out first, so the dialog's procedure does not see the WM_DESTROY that follows.
    d->proc = def_window_proc;
    destroy_window(d);
    return result;
}

void end_dialog(HWND dialog, LRESULT result) {
    if (!dialog) return;
    // Only notes the end; dialog_box() reads it and destroys the window. The fields are written
    // directly, so this belongs on the dialog's own thread.
    dialog->dialog_ended = true;
    dialog->dialog_result = result;
    tell([dialog](Backend& b) { b.dialog_ended(dialog); });
}

void set_dlg_item_text(HWND dlg, int id, const std::string& text) {
    on_owner(dlg, [&] {
        // Kept in the dialog's map by id, apart from the title of a control with the same id.
        dlg->items[id] = text;
        tell([dlg, id](Backend& b) { b.dialog_item_changed(dlg, id); });
        return LRESULT(0);
    });
}

std::string get_dlg_item_text(HWND dlg, int id) {
    std::string t;
    on_owner(dlg, [&] {
        auto it = dlg->items.find(id);
        if (it != dlg->items.end()) t = it->second;
        return LRESULT(0);
    });
    return t;
}

int message_box(HWND owner, const std::string& text, const char* caption, unsigned flags) {
    Registry& r = reg();
    const MessageBoxRecord box{text, caption ? caption : "Error", flags};
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.boxes.push_back(box);
        if (!r.quiet) {
            // The printer runs under the registry's mutex, so it must not open a box or call other
            // functions here that lock it.
            if (r.printer) r.printer(box);
            else std::fprintf(stderr, "%s: %s\n", box.caption.c_str(), box.text.c_str());
        }
    }
    // A box on a screen waits for the person, so without the lock: the
    // window's thread goes on handling what the worker sends meanwhile.
    if (Backend* b = current_backend.load()) return b->message_box(owner, box);
    // Without a backend there is nobody to ask, so the box counts as confirmed at once.
    return IDOK;
}

std::vector<MessageBoxRecord> recorded_message_boxes() {
    std::lock_guard<std::mutex> lock(reg().mutex);
    return reg().boxes;
}

void clear_recorded_message_boxes() {
    std::lock_guard<std::mutex> lock(reg().mutex);
    reg().boxes.clear();
}

void set_message_box_printer(MessageBoxPrinter printer) {
    std::lock_guard<std::mutex> lock(reg().mutex);
    reg().printer = printer;
}

void set_message_boxes_quiet(bool quiet) {
    std::lock_guard<std::mutex> lock(reg().mutex);
    reg().quiet = quiet;
}

void reset_windows() {
    Registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto& w : r.windows) w->alive = false;
    r.classes.clear();
    // Destroys the condition variables too, so no thread may still be waiting in one of them.
    r.queues.clear();
    r.boxes.clear();
    r.printer = nullptr;
    r.focus = nullptr;
    set_responder(nullptr);
    // Window records stay allocated so that stale handles never dangle.
}

void set_backend(Backend* backend) { current_backend = backend; }
Backend* backend() { return current_backend.load(); }

WindowState window_state(HWND hwnd) {
    WindowState st;
    // The fields are copied in one call on the owner's thread, so they belong to the same moment.
    // A dead window leaves the defaults.
    on_owner(hwnd, [&] {
        st.class_name = hwnd->class_name;
        st.title = hwnd->title;
        st.style = hwnd->style;
        st.x = hwnd->x;
        st.y = hwnd->y;
        st.width = hwnd->width;
        st.height = hwnd->height;
        st.parent = hwnd->parent;
        st.id = hwnd->id;
        st.visible = hwnd->visible;
        st.enabled = hwnd->enabled;
        st.range_min = hwnd->range_min;
        st.range_max = hwnd->range_max;
        st.pos = hwnd->pos;
        st.sel_start = hwnd->sel_start;
        st.sel_end = hwnd->sel_end;
        st.menu = hwnd->menu;
        st.list = hwnd->list;
        st.cur_sel = hwnd->cur_sel;
        st.check = hwnd->check;
        return LRESULT(0);
    });
    return st;
}

std::vector<HWND> child_windows(HWND hwnd) {
    std::vector<HWND> out;
    on_owner(hwnd, [&] {
        for (HWND c : hwnd->children)
            if (c->alive) out.push_back(c);
        return LRESULT(0);
    });
    return out;
}

void read_client_surface(HWND hwnd, const std::function<void(const Surface&)>& reader) {
    on_owner(hwnd, [&] {
        // Runs on the owner's thread, so a draw cannot change the pixels meanwhile; the reference
        // holds only during the call. For a dead window reader is not called.
        reader(hwnd->surface);
        return LRESULT(0);
    });
}

bool handle_pending_messages(int* exit_code) {
    Msg m;
    // Empties the queue without blocking. WM_QUIT stops it at once and leaves later messages
    // queued; exit_code is written only then.
    while (peek_message(&m, nullptr, true)) {
        if (m.message == WM_QUIT) {
            if (exit_code) *exit_code = static_cast<int>(m.wparam);
            return false;
        }
        dispatch_message(m);
    }
    return true;
}

}  // namespace platform
