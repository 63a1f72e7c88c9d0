/*
 * Shows the model's windows as GTK widgets and turns what a person does to them into the model's
 * messages. A change in the model arrives as a GtkBackend call, which finds the window's Shown
 * entry and writes the state into its widget under an Updating guard; a widget's signal goes the
 * other way, through send_message, post_message or the dialog calls. Modal dialogs and file
 * choosers come through GtkResponder and run a nested loop until answered. The widgets belong to
 * the thread that called open_display, which has to come before install, the first window and
 * run_main_loop.
 */
#include "platform/gtk/gtk_backend.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include "platform/backend.h"
#include "platform/responder.h"
#include "platform/window.h"

namespace platform::gtk {

namespace {

// What stands on the screen for one model window.
struct Shown {
    // Which members are set tells what an entry is: client marks a window of the program, modeless
    // a dialog with no loop, frame a control inside a program window, dialog a control inside a
    // dialog. The pointers hold no reference; the widgets live as long as the top level or
    // container that holds them.
    GtkWidget* widget = nullptr;   // the top-level GtkWindow, or the control
    GtkWidget* frame = nullptr;    // a control of a window: what holds it at its place
    GtkWidget* box = nullptr;      // top level: the menu bar above the client area
    GtkWidget* client = nullptr;   // top level: the client area (controls at the model's places)
    GtkWidget* picture = nullptr;  // top level: the client surface
    GtkWidget* menu_bar = nullptr;
    HMENU menu = nullptr;
    std::map<int, GtkWidget*> items;  // menu items by command
    // draw_picture lends this memory to cairo without a copy, so it may not be resized while an
    // image made on it is in use. Kept here, its storage serves the next paint again.
    std::vector<guchar> pixels;       // the surface in cairo's layout
    // generation counts surface_changed calls and painted is its value at the last draw. GTK
    // merges queued draws, so painted may go from 3 straight to 6; the two are equal once the
    // screen has caught up.
    std::uint64_t generation = 0, painted = 0;
    GMainLoop* dialog_loop = nullptr;        // a modal dialog's, while it runs
    HWND dialog = nullptr;                   // a dialog's control: its dialog
    int marked_start = -1, marked_end = -1;  // a trackbar's selection as shown
    bool modeless = false;                   // a dialog shown without a loop of its own
    GtkWidget* close = nullptr;              // a dialog's Close, where its template has no OK or Cancel
    GtkAccelGroup* keys = nullptr;           // top level: the menu's keys
    std::vector<GtkWidget*> headings;        // a modeless window's group headings
};

struct State {
    // Set once by open_display. Until then it equals no running thread's id, so window_created
    // makes nothing.
    std::thread::id thread;
    // A std::map keeps references to its entries good while others are inserted, which
    // create_modeless and run_dialog need: both hold the dialog's entry while adding one for each
    // control. Erasing an entry ends its references.
    std::map<HWND, Shown> shown;
    // Set while the model's state is written into a widget, whose signals
    // then must not come back as a person's input.
    int updating = 0;
    std::atomic<bool> wake_pending{false};
    int exit_code = 0;
    bool quit = false;
    std::string report_path;
    bool report_pending = false;
    // The last value a person moved a program window's slider to, -1 before the first move. Moves
    // the model makes do not count, as slider_moved leaves early for them.
    int user_slider = -1;
    std::vector<int> user_moves;  // the last few, oldest first
    int boxes_shown = 0;
    std::uint64_t surface_generation = 0;
    std::map<int, DialogLayout> layouts;  // by dialog resource
    struct Bar {
        int id, range;
        std::string unit;
    };
    std::map<int, Bar> bars;                             // by window resource
    std::map<int, std::map<int, std::string>> headings;  // by window resource, then the field they head
} state;

// Marks a scope in which the code itself sets widgets. A count rather than a flag lets scopes
// nest: the handlers that test it take input again only when the outermost one has ended.
struct Updating {
    Updating() { ++state.updating; }
    ~Updating() { --state.updating; }
};

bool on_gtk_thread() { return std::this_thread::get_id() == state.thread; }

// Null for a window with nothing on screen, such as a control class create_control does not build,
// so callers test it. The pointer is good until window_destroyed erases the entry.
Shown* shown_of(HWND hwnd) {
    auto it = state.shown.find(hwnd);
    return it == state.shown.end() ? nullptr : &it->second;
}

// The client area of a model top-level window: its size less the frame.
void client_size(const WindowState& st, int* w, int* h) {
    *w = st.width > FRAME_WIDTH ? st.width - FRAME_WIDTH : 0;
    *h = st.height > FRAME_HEIGHT ? st.height - FRAME_HEIGHT : 0;
}

// ---- the state report -------------------------------------------------------------

// The X window of a shown widget; 0 off X11 or before it is realised.
unsigned long x_window_id(GtkWidget* widget) {
#ifdef GDK_WINDOWING_X11
    // A widget has no GdkWindow until it is realised, hence the null test; the type test matters
    // where GTK runs on another display system, such as Wayland.
    GdkWindow* gw = gtk_widget_get_window(widget);
    if (gw && GDK_IS_X11_WINDOW(gw)) return gdk_x11_window_get_xid(gw);
#endif
    return 0;
}

// Builds the whole report as text from the widgets and the model: first the program's windows with
// their controls and marked menu items, then modeless windows, then running modal dialogs, then
// the counters. Places of controls are taken relative to their top-level widget, not to the
// screen.
void write_report() {
    state.report_pending = false;
    if (state.report_path.empty()) return;
    std::string out;
    char line[256];
    for (auto& [hwnd, s] : state.shown) {
        if (!s.client || !is_window(hwnd)) continue;
        const WindowState st = window_state(hwnd);
        const unsigned long xid = x_window_id(s.widget);
        int px = 0, py = 0;
        gtk_widget_translate_coordinates(s.client, s.widget, 0, 0, &px, &py);
        std::snprintf(line, sizeof line, "window %lu\nmapped %d\npicture %d %d\n", xid,
                      gtk_widget_get_mapped(s.widget) ? 1 : 0, px, py);
        out += line;
        out += "title " + st.title + "\n";
        std::snprintf(line, sizeof line, "surface %llu painted %llu\n", static_cast<unsigned long long>(s.generation),
                      static_cast<unsigned long long>(s.painted));
        out += line;
        for (auto& [child, cs] : state.shown) {
            const WindowState c = window_state(child);
            if (c.parent != hwnd) continue;
            int sx = 0, sy = 0;
            gtk_widget_translate_coordinates(cs.widget, s.widget, 0, 0, &sx, &sy);
            if (c.class_name == "BUTTON") {
                std::snprintf(line, sizeof line, "button-%d %d %d %d %d enabled %d\n", c.id, sx, sy,
                              gtk_widget_get_allocated_width(cs.widget), gtk_widget_get_allocated_height(cs.widget),
                              c.enabled ? 1 : 0);
                out += line;
            }
            if (c.class_name != "msctls_trackbar32") continue;
            std::snprintf(line, sizeof line, "slider %d %d %d %d pos %d sel %d %d enabled %d\n", sx, sy,
                          gtk_widget_get_allocated_width(cs.widget), gtk_widget_get_allocated_height(cs.widget), c.pos,
                          c.sel_start, c.sel_end, c.enabled ? 1 : 0);
            out += line;
        }
        out += "checked";
        for (const auto& [id, item] : s.items)
            if (is_menu_item_checked(s.menu, id)) out += " " + std::to_string(id);
        out += "\n";
    }
    for (auto& [hwnd, s] : state.shown) {
        if (!s.modeless) continue;
        const unsigned long xid = x_window_id(s.widget);
        std::snprintf(line, sizeof line, "modeless %lu %d ", xid, gtk_widget_get_mapped(s.widget) ? 1 : 0);
        out += line + window_state(hwnd).title + "\n";
        for (GtkWidget* heading : s.headings) {
            int hx = 0, hy = 0;
            gtk_widget_translate_coordinates(heading, s.widget, 0, 0, &hx, &hy);
            std::snprintf(line, sizeof line, "heading-%d %d ", hy, hx);
            out += line + std::string(gtk_label_get_text(GTK_LABEL(heading))) + "\n";
        }
        for (auto& [field, fs] : state.shown)
            if (fs.dialog == hwnd && GTK_IS_LABEL(fs.widget)) {
                out += "field-" + std::to_string(get_dlg_ctrl_id(field)) + " " +
                    gtk_label_get_text(GTK_LABEL(fs.widget)) + "\n";
            } else if (fs.dialog == hwnd && GTK_IS_PROGRESS_BAR(fs.widget)) {
                const char* text = gtk_progress_bar_get_text(GTK_PROGRESS_BAR(fs.widget));
                std::snprintf(line, sizeof line, "bar-%d %.4f ", get_dlg_ctrl_id(field),
                              gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(fs.widget)));
                out += line + std::string(text ? text : "") + "\n";
            }
    }
    for (auto& [hwnd, s] : state.shown) {
        if (!s.dialog_loop) continue;
        const unsigned long xid = x_window_id(s.widget);
        std::snprintf(line, sizeof line, "dialog %lu %d ", xid, gtk_widget_get_mapped(s.widget) ? 1 : 0);
        out += line + window_state(hwnd).title + "\n";
        std::snprintf(line, sizeof line, "dialog-size %d %d\n", gtk_widget_get_allocated_width(s.widget),
                      gtk_widget_get_allocated_height(s.widget));
        out += line;
        if (s.close) {
            int cx = 0, cy = 0;
            gtk_widget_translate_coordinates(s.close, s.widget, 0, 0, &cx, &cy);
            std::snprintf(line, sizeof line, "dialog-close %d %d %d %d\n", cx, cy,
                          gtk_widget_get_allocated_width(s.close), gtk_widget_get_allocated_height(s.close));
            out += line;
        }
        // Its controls, where they lie in it, with their texts.
        for (auto& [control, cs] : state.shown) {
            if (cs.dialog != hwnd) continue;
            int cx = 0, cy = 0;
            gtk_widget_translate_coordinates(cs.widget, s.widget, 0, 0, &cx, &cy);
            std::snprintf(line, sizeof line, "control-%d %d %d %d %d ", get_dlg_ctrl_id(control), cx, cy,
                          gtk_widget_get_allocated_width(cs.widget), gtk_widget_get_allocated_height(cs.widget));
            out += line;
            out += GTK_IS_LABEL(cs.widget) ? gtk_label_get_text(GTK_LABEL(cs.widget)) : "";
            if (GTK_IS_SCALE(cs.widget)) {
                std::snprintf(line, sizeof line, "pos %d", static_cast<int>(gtk_range_get_value(GTK_RANGE(cs.widget))));
                out += line;
            }
            if (GTK_IS_TOGGLE_BUTTON(cs.widget))
                out += gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(cs.widget)) ? "checked 1" : "checked 0";
            out += "\n";
        }
    }
    out += "user-slider-moves";
    for (const int v : state.user_moves) out += " " + std::to_string(v);
    out += "\n";
    std::snprintf(line, sizeof line, "user-slider %d\nmessage-boxes %d\n", state.user_slider, state.boxes_shown);
    out += line;
    // Whole or not at all: a reader never sees half a report.
    const std::string temp = state.report_path + ".new";
    // The rename waits for fclose to succeed, as that is where buffered text is written out; when
    // it fails the earlier report keeps its name.
    if (std::FILE* f = std::fopen(temp.c_str(), "w")) {
        std::fwrite(out.data(), 1, out.size(), f);
        if (std::fclose(f) == 0) std::rename(temp.c_str(), state.report_path.c_str());
    }
}

gboolean report_idle(gpointer) {
    write_report();
    return G_SOURCE_REMOVE;
}

// After what is waiting to be painted: the report tells what the screen shows.
void report_later() {
    // Many changes between two idle moments give one report: the first queues it and the rest find
    // report_pending set. With no report path nothing is queued at all.
    if (state.report_path.empty() || state.report_pending) return;
    state.report_pending = true;
    g_idle_add_full(G_PRIORITY_LOW, report_idle, nullptr, nullptr);
}

// ---- the model's messages ---------------------------------------------------------

void quit_with(int code) {
    state.exit_code = code;
    state.quit = true;
    // gtk_main_quit may be called only while gtk_main runs. When WM_QUIT is taken before that, in
    // the first pump of run_main_loop, the quit flag alone keeps the loop from starting.
    if (gtk_main_level() > 0) gtk_main_quit();
}

gboolean pump(gpointer) {
    // Cleared before the messages are taken: a wake that arrives while they are handled then
    // queues another pump. Cleared afterwards, it could wipe out that wake, and the message would
    // wait for pump_tick.
    state.wake_pending = false;
    int code = 0;
    if (!handle_pending_messages(&code)) quit_with(code);
    return G_SOURCE_REMOVE;
}

// A call handed over without waking the owner is taken with the next
// hand-over; this makes sure it is not left waiting for one.
gboolean pump_tick(gpointer) {
    int code = 0;
    if (!handle_pending_messages(&code)) quit_with(code);
    return G_SOURCE_CONTINUE;
}

// ---- painting ---------------------------------------------------------------------

gboolean draw_picture(GtkWidget* widget, cairo_t* cr, gpointer data) {
    // Converts the model's surface afresh at each draw. The window passed as data is looked up
    // again, as its entry may be gone by the time GTK draws.
    const HWND hwnd = static_cast<HWND>(data);
    Shown* s = shown_of(hwnd);
    if (!s) return FALSE;
    // Where nothing was drawn yet, the window class's background (the
    // overlay's colour key).
    cairo_set_source_rgb(cr, 0.0, 6.0 / 255.0, 0.0);
    cairo_paint(cr);
    read_client_surface(hwnd, [&](const Surface& surface) {
        if (surface.width <= 0 || surface.height <= 0) return;
        // Cairo names the row length it needs: four bytes a pixel, so 720 pixels take 2880 bytes,
        // against 2160 in the model's packed three-byte rows.
        const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, surface.width);
        s->pixels.resize(static_cast<std::size_t>(stride) * surface.height);
        for (int y = 0; y < surface.height; ++y) {
            // Each source pixel is blue, green, red; cairo wants one 32-bit word with red in bits
            // 16 to 23. Bytes 0x10 0x20 0x30 become 0x00302010. Writing a whole word keeps this
            // right for either byte order.
            const std::uint8_t* src = surface.bgr.data() + static_cast<std::size_t>(3) * surface.width * y;
            guint32* dst = reinterpret_cast<guint32*>(s->pixels.data() + static_cast<std::size_t>(stride) * y);
            for (int x = 0; x < surface.width; ++x, src += 3)
                dst[x] = (guint32(src[2]) << 16) | (guint32(src[1]) << 8) | guint32(src[0]);
        }
        cairo_surface_t* image = cairo_image_surface_create_for_data(s->pixels.data(), CAIRO_FORMAT_RGB24,
                                                                     surface.width, surface.height, stride);
        cairo_set_source_surface(cr, image, 0, 0);
        cairo_paint(cr);
        cairo_surface_destroy(image);
    });
    s->painted = s->generation;
    report_later();
    return FALSE;
}

// ---- controls ---------------------------------------------------------------------

void slider_moved(GtkRange* range, gpointer data) {
    // value-changed also fires when show_trackbar sets the position; without this test the model's
    // own moves would come back as a person's.
    if (state.updating) return;
    const HWND slider = static_cast<HWND>(data);
    const int value = static_cast<int>(gtk_range_get_value(range) + 0.5);
    state.user_slider = value;
    state.user_moves.push_back(value);
    if (state.user_moves.size() > 8) state.user_moves.erase(state.user_moves.begin());
    // The position goes into the model before the parent hears of the move, so a parent that asks
    // the trackbar reads the new place.
    send_message(slider, TBM_SETPOS, 1, value);
    const WindowState st = window_state(slider);
    // As a trackbar tells its parent: the thumb was moved to its place.
    if (st.parent) send_message(st.parent, WM_HSCROLL, 4, reinterpret_cast<LPARAM>(slider));
    report_later();
}

void button_clicked(GtkButton*, gpointer data) {
    const HWND button = static_cast<HWND>(data);
    const WindowState st = window_state(button);
    if (st.parent) send_message(st.parent, WM_COMMAND, static_cast<WPARAM>(st.id), reinterpret_cast<LPARAM>(button));
}

// Brings a scale in line with its model trackbar, for controls of windows and of dialogs alike.
// The range is set before the position because GTK clamps a value to the range in force: position
// 500 set while the range is still 0 to 100 would end at 100.
void show_trackbar(HWND hwnd, Shown& s) {
    const WindowState st = window_state(hwnd);
    Updating quiet;
    GtkRange* range = GTK_RANGE(s.widget);
    // An empty range is widened by one, 0 to 0 becoming 0 to 1, so the scale has a length to
    // divide by.
    const double lo = st.range_min, hi = st.range_max > st.range_min ? st.range_max : st.range_min + 1;
    GtkAdjustment* adj = gtk_range_get_adjustment(range);
    if (gtk_adjustment_get_lower(adj) != lo || gtk_adjustment_get_upper(adj) != hi) gtk_range_set_range(range, lo, hi);
    gtk_range_set_value(range, st.pos);
    // The marked range is drawn over the trough (draw_selection); drawn
    // again only when it moves: the slider moves at every I picture of a run.
    if (s.marked_start == st.sel_start && s.marked_end == st.sel_end) return;
    s.marked_start = st.sel_start;
    s.marked_end = st.sel_end;
    gtk_widget_queue_draw(s.widget);
}

// The trackbar's selection, the range the marks set, as a band along the
// trough with an end stroke at each mark, as a trackbar shows it.
gboolean draw_selection(GtkWidget* widget, cairo_t* cr, gpointer data) {
    Shown* s = shown_of(static_cast<HWND>(data));
    // Equal ends, as the -1 and -1 of a new entry, mean no selection and nothing is drawn.
    if (!s || s->marked_end <= s->marked_start) return FALSE;
    GtkRange* range = GTK_RANGE(widget);
    GtkAdjustment* adj = gtk_range_get_adjustment(range);
    const double lo = gtk_adjustment_get_lower(adj), hi = gtk_adjustment_get_upper(adj);
    if (hi <= lo) return FALSE;
    GdkRectangle trough{};
    gtk_range_get_range_rect(range, &trough);
    int slider_start = 0, slider_end = 0;
    gtk_range_get_slider_range(range, &slider_start, &slider_end);
    // Where the middle of the thumb stands at a value.
    const double thumb = slider_end - slider_start;
    const auto x_of = [&](double v) {
        // The thumb's middle travels the trough less one thumb width. With the trough at 10 and
        // 220 wide, a thumb of 20 and values 0 to 100, 0 lands at 20, 50 at 120 and 100 at 220. A
        // mark outside the range is held at its end.
        return trough.x + thumb / 2 + (std::clamp(v, lo, hi) - lo) / (hi - lo) * (trough.width - thumb);
    };
    const double x0 = x_of(s->marked_start), x1 = x_of(s->marked_end);
    const double y = trough.y + trough.height / 2.0 + 5;
    cairo_set_source_rgb(cr, 0.90, 0.38, 0.0);
    cairo_rectangle(cr, x0, y, x1 - x0, 3);
    cairo_fill(cr);
    cairo_rectangle(cr, x0 - 1, y - 3, 2, 8);
    cairo_rectangle(cr, x1 - 1, y - 3, 2, 8);
    cairo_fill(cr);
    return FALSE;
}

// ---- menus ------------------------------------------------------------------------

// "&Open\t[F2]": GTK's mnemonic text "_Open" and the key label "[F2]".
void menu_label(const std::string& text, std::string* label, std::string* keys) {
    const std::size_t tab = text.find('\t');
    const std::string left = text.substr(0, tab);
    if (tab != std::string::npos) *keys = text.substr(tab + 1);
    label->clear();
    for (std::size_t i = 0; i < left.size(); ++i) {
        const char c = left[i];
        if (c == '&') {
            // A doubled ampersand is one plain character: "Cut && Join" gives "Cut & Join". A lone
            // one becomes GTK's mnemonic underscore, so an underscore in the text must be doubled
            // in turn: "a_b" gives "a__b", shown as a_b.
            if (i + 1 < left.size() && left[i + 1] == '&') {
                *label += '&';
                ++i;
            } else {
                *label += '_';
            }
        } else if (c == '_') {
            *label += "__";
        } else {
            *label += c;
        }
    }
}

// What an item's activate handler needs. The signal connection owns it and frees it when the item
// is destroyed, so each item has its own.
struct ItemRef {
    HWND window;
    int id;
};

void item_activated(GtkMenuItem* item, gpointer data) {
    // gtk_check_menu_item_set_active itself emits activate when it changes the mark. This test
    // keeps a mark set from the model, and the one taken back below, from posting a command.
    if (state.updating) return;
    const ItemRef* ref = static_cast<const ItemRef*>(data);
    Shown* s = shown_of(ref->window);
    if (!s) return;
    // The mark is the model's to set: GTK's own toggle is taken back.
    if (GTK_IS_CHECK_MENU_ITEM(item)) {
        Updating quiet;
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), is_menu_item_checked(s->menu, ref->id));
    }
    // After the menu has closed, as a window system posts a menu's command.
    post_message(ref->window, WM_COMMAND, static_cast<WPARAM>(ref->id), 0);
}

// The key a menu text's label promises ("[F2]", "[B]", "[Esc]", "[Space]"),
// 0 for none.
guint promised_key(const std::string& keys) {
    if (keys.size() < 3 || keys.front() != '[' || keys.back() != ']') return 0;
    const std::string name = keys.substr(1, keys.size() - 2);
    if (name == "Esc") return GDK_KEY_Escape;
    if (name == "Space") return GDK_KEY_space;
    // The lower-case key value is the one a plain key press gives, so "[B]" answers to b without
    // Shift.
    if (name.size() == 1 && g_ascii_isalnum(name[0])) return gdk_unicode_to_keyval(g_ascii_tolower(name[0]));
    if (name.size() >= 2 && name[0] == 'F' && g_ascii_isdigit(name[1])) {
        // A name such as F1x passes the test above but is no key; GDK then returns VoidSymbol,
        // which becomes 0, no accelerator.
        const guint key = gdk_keyval_from_name(name.c_str());
        return key == GDK_KEY_VoidSymbol ? 0 : key;
    }
    return 0;
}

GtkWidget* make_item(const MenuItem& m, std::string* keys_out) {
    std::string label, keys;
    menu_label(m.text, &label, &keys);
    if (keys_out) *keys_out = keys;
    GtkWidget* item = nullptr;
    if (m.mark == MenuMarkKind::none) item = gtk_menu_item_new();
    else {
        item = gtk_check_menu_item_new();
        gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(item), m.mark == MenuMarkKind::radio);
    }
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 24);
    GtkWidget* text = gtk_label_new_with_mnemonic(label.c_str());
    gtk_widget_set_halign(text, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(row), text, TRUE, TRUE, 0);
    if (!keys.empty()) {
        GtkWidget* key_label = gtk_label_new(keys.c_str());
        gtk_widget_set_halign(key_label, GTK_ALIGN_END);
        gtk_style_context_add_class(gtk_widget_get_style_context(key_label), "dim-label");
        gtk_box_pack_end(GTK_BOX(row), key_label, FALSE, FALSE, 0);
    }
    gtk_container_add(GTK_CONTAINER(item), row);
    gtk_label_set_mnemonic_widget(GTK_LABEL(text), item);
    return item;
}

// Builds the bar anew from the model's flat item list, where each item carries its depth; a null
// menu just removes the bar. Popups, separators and commands take separate branches, and only
// commands get a signal and an entry in items.
void build_menu_bar(HWND hwnd, Shown& s, HMENU menu) {
    // Destroying the bar destroys its items, and with them their ItemRefs, so the pointers in
    // items are dropped with it.
    if (s.menu_bar) gtk_widget_destroy(s.menu_bar);
    s.menu_bar = nullptr;
    s.items.clear();
    s.menu = menu;
    if (!menu) return;
    if (!s.keys) {
        s.keys = gtk_accel_group_new();
        gtk_window_add_accel_group(GTK_WINDOW(s.widget), s.keys);
    }
    s.menu_bar = gtk_menu_bar_new();
    // shells[n] is the open shell for items of depth n. A popup "File" at depth 0 gives {bar,
    // File}, its commands of depth 1 go into File, and the next item of depth 0 cuts the list back
    // to {bar}.
    std::vector<GtkWidget*> shells{s.menu_bar};
    for (const MenuItem& m : menu_items(menu)) {
        if (m.depth < 0 || m.depth >= static_cast<int>(shells.size())) continue;
        GtkWidget* shell = shells[m.depth];
        shells.resize(m.depth + 1);
        if (m.popup) {
            std::string label, keys;
            menu_label(m.text, &label, &keys);
            GtkWidget* item = gtk_menu_item_new_with_mnemonic(label.c_str());
            GtkWidget* sub = gtk_menu_new();
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
            gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
            shells.push_back(sub);
            continue;
        }
        if (m.id == 0) {
            gtk_menu_shell_append(GTK_MENU_SHELL(shell), gtk_separator_menu_item_new());
            continue;
        }
        std::string keys;
        GtkWidget* item = make_item(m, &keys);
        // The key its label names chooses it, as the menu does: the same
        // command is posted.
        if (const guint key = promised_key(keys))
            gtk_widget_add_accelerator(item, "activate", s.keys, key, GdkModifierType(0), GTK_ACCEL_VISIBLE);
        if (GTK_IS_CHECK_MENU_ITEM(item)) {
            Updating quiet;
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), is_menu_item_checked(menu, m.id));
        }
        g_signal_connect_data(
            item, "activate", G_CALLBACK(item_activated), new ItemRef{hwnd, m.id},
            [](gpointer data, GClosure*) { delete static_cast<ItemRef*>(data); }, GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
        s.items[m.id] = item;
    }
    gtk_box_pack_start(GTK_BOX(s.box), s.menu_bar, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(s.box), s.menu_bar, 0);
    gtk_widget_show_all(s.menu_bar);
}

// Reads the mark from the model rather than being told it, so a late call shows the present state.
// A menu may hang on more than one window, hence no stop at the first.
void show_mark(HMENU menu, int id) {
    for (auto& [hwnd, s] : state.shown) {
        if (s.menu != menu) continue;
        auto it = s.items.find(id);
        if (it == s.items.end() || !GTK_IS_CHECK_MENU_ITEM(it->second)) continue;
        Updating quiet;
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it->second), is_menu_item_checked(menu, id));
    }
    report_later();
}

// ---- windows ----------------------------------------------------------------------

gboolean report_on_map(GtkWidget*, GdkEvent*, gpointer) {
    report_later();
    return FALSE;
}

gboolean close_requested(GtkWidget*, GdkEvent*, gpointer data) {
    // The close box destroys the model's window, which ends the program.
    destroy_window(static_cast<HWND>(data));
    // TRUE keeps GTK from destroying the widget itself: that is done by window_destroyed when the
    // model reports the window gone.
    return TRUE;
}

gboolean key_pressed(GtkWidget*, GdkEventKey* event, gpointer data) {
    const HWND hwnd = static_cast<HWND>(data);
    unsigned vk = 0;
    if (event->keyval == GDK_KEY_Left || event->keyval == GDK_KEY_KP_Left) vk = VK_LEFT;
    if (event->keyval == GDK_KEY_Right || event->keyval == GDK_KEY_KP_Right) vk = VK_RIGHT;
    // Other keys go on to GTK, which is how the menu's accelerators and mnemonics get them.
    if (!vk) return FALSE;
    send_message(hwnd, WM_KEYDOWN, vk, 0);
    return TRUE;
}

// Where a window beside the program's window stands: to the right of its
// frame, level with the top of its client area (below the menu bar). False
// while the program's window is not on the screen.
bool beside_main_window(int* x, int* y) {
    for (auto& [hwnd, s] : state.shown) {
        if (!s.client) continue;
        GdkWindow* gw = gtk_widget_get_window(s.widget);
        if (!gw || !gtk_widget_get_mapped(s.widget)) return false;
        GdkRectangle frame{};
        // The extents include the window manager's border, the origin does not. With the frame at
        // 100 and 740 wide, x is 840; with the origin at 130 and the client area 25 down, y is
        // 155.
        gdk_window_get_frame_extents(gw, &frame);
        int ox = 0, oy = 0, cx = 0, cy = 0;
        gdk_window_get_origin(gw, &ox, &oy);
        gtk_widget_translate_coordinates(s.client, s.widget, 0, 0, &cx, &cy);
        *x = frame.x + frame.width;
        *y = oy + cy;
        return true;
    }
    return false;
}

// The windows beside it follow it when it moves or changes size.
gboolean main_window_configured(GtkWidget*, GdkEvent*, gpointer) {
    int x = 0, y = 0;
    if (!beside_main_window(&x, &y)) return FALSE;
    for (auto& [hwnd, s] : state.shown)
        if (s.modeless && gtk_widget_get_visible(s.widget)) gtk_window_move(GTK_WINDOW(s.widget), x, y);
    report_later();
    return FALSE;
}

// Makes the widgets but leaves the window itself hidden: show_window_state, called next by
// window_created, gives it size, place and visibility. The client area is packed from the end, so
// a menu bar added later goes above it.
void create_top_level(HWND hwnd, const WindowState& st) {
    Shown& s = state.shown[hwnd];
    s.widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(s.widget), st.title.c_str());
    gtk_window_set_resizable(GTK_WINDOW(s.widget), FALSE);
    s.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(s.widget), s.box);
    s.client = gtk_fixed_new();
    gtk_box_pack_end(GTK_BOX(s.box), s.client, TRUE, TRUE, 0);
    s.picture = gtk_drawing_area_new();
    gtk_fixed_put(GTK_FIXED(s.client), s.picture, 0, 0);
    g_signal_connect(s.picture, "draw", G_CALLBACK(draw_picture), hwnd);
    g_signal_connect(s.widget, "delete-event", G_CALLBACK(close_requested), hwnd);
    g_signal_connect(s.widget, "key-press-event", G_CALLBACK(key_pressed), hwnd);
    g_signal_connect(s.widget, "map-event", G_CALLBACK(report_on_map), nullptr);
    g_signal_connect(s.widget, "map-event", G_CALLBACK(main_window_configured), nullptr);
    g_signal_connect(s.widget, "configure-event", G_CALLBACK(main_window_configured), nullptr);
    gtk_widget_show_all(s.box);
}

void create_control(HWND hwnd, const WindowState& st) {
    Shown* parent = shown_of(st.parent);
    // Controls of dialogs are skipped here: their widgets are made by run_dialog or
    // create_modeless, which lay out the dialog as a whole.
    if (!parent || !parent->client) return;
    GtkWidget* w = nullptr;
    if (st.class_name == "msctls_trackbar32") {
        w = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 100, 1);
        gtk_scale_set_draw_value(GTK_SCALE(w), FALSE);
        gtk_range_set_round_digits(GTK_RANGE(w), 0);
        g_signal_connect(w, "value-changed", G_CALLBACK(slider_moved), hwnd);
        // Connected after GTK's own drawing, so the marked range lies on top of the scale.
        g_signal_connect_after(w, "draw", G_CALLBACK(draw_selection), hwnd);
    } else if (st.class_name == "BUTTON") {
        w = gtk_button_new_with_label(st.title.c_str());
        gtk_style_context_add_class(gtk_widget_get_style_context(w), "kestrel-control");
        g_signal_connect(w, "clicked", G_CALLBACK(button_clicked), hwnd);
    } else {
        return;
    }
    // The keys belong to the host window (the arrow keys step), as the
    // controls hand the focus back to it.
    gtk_widget_set_can_focus(w, FALSE);
    Shown& s = state.shown[hwnd];
    s.widget = w;
    // A window of its own clips what the control draws (a button's shadow)
    // to its place: none of it falls on the picture.
    s.frame = gtk_event_box_new();
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(s.frame), TRUE);
    gtk_container_add(GTK_CONTAINER(s.frame), w);
    gtk_widget_show_all(s.frame);
    gtk_fixed_put(GTK_FIXED(parent->client), s.frame, st.x, st.y);
    if (st.class_name == "msctls_trackbar32") show_trackbar(hwnd, s);
}

void show_item_text(HWND control, Shown& s);

gboolean modeless_close_requested(GtkWidget*, GdkEvent*, gpointer data) {
    // The close box, as the window's procedure takes it.
    send_message(static_cast<HWND>(data), WM_COMMAND, IDCANCEL, 0);
    // TRUE leaves the widget standing: whether the window hides, closes or stays is for its
    // procedure to settle through the model.
    return TRUE;
}

// A dialog made with create_window and shown (the information window): its
// texts in rows, each label with the fields after it.
void create_modeless(HWND hwnd, const WindowState& st) {
    Shown& d = state.shown[hwnd];
    d.modeless = true;
    d.widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(d.widget), st.title.c_str());
    gtk_window_set_type_hint(GTK_WINDOW(d.widget), GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_resizable(GTK_WINDOW(d.widget), FALSE);
    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 2);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
    gtk_container_set_border_width(GTK_CONTAINER(grid), 8);
    gtk_container_add(GTK_CONTAINER(d.widget), grid);
    // row is the last row used, so it starts at -1 and is raised before each heading or label. A
    // field that comes before any label is put in row 0. Column 0 belongs to the labels, and
    // fields start at 1.
    int row = -1, column = 1;
    const std::vector<HWND> children = child_windows(hwnd);
    const auto headings = state.headings.find(st.id);
    for (std::size_t i = 0; i < children.size(); ++i) {
        const HWND c = children[i];
        const WindowState cs = window_state(c);
        // Id 0 marks a plain text, taken as the label that opens a new row; children with an id
        // are the fields that follow it.
        if (cs.id == 0) {
            // A group's heading above the label of its first field.
            const int field = i + 1 < children.size() ? get_dlg_ctrl_id(children[i + 1]) : 0;
            if (headings != state.headings.end()) {
                if (const auto h = headings->second.find(field); h != headings->second.end()) {
                    GtkWidget* heading = gtk_label_new(nullptr);
                    char* markup = g_markup_printf_escaped("<b>%s</b>", h->second.c_str());
                    gtk_label_set_markup(GTK_LABEL(heading), markup);
                    g_free(markup);
                    gtk_widget_set_halign(heading, GTK_ALIGN_START);
                    gtk_widget_set_margin_top(heading, 6);
                    gtk_grid_attach(GTK_GRID(grid), heading, 0, ++row, 3, 1);
                    d.headings.push_back(heading);
                }
            }
            GtkWidget* label = gtk_label_new(cs.title.c_str());
            gtk_widget_set_halign(label, GTK_ALIGN_START);
            gtk_style_context_add_class(gtk_widget_get_style_context(label), "dim-label");
            gtk_grid_attach(GTK_GRID(grid), label, 0, ++row, 1, 1);
            column = 1;
            continue;
        }
        const auto bar = state.bars.find(st.id);
        GtkWidget* value = nullptr;
        if (bar != state.bars.end() && bar->second.id == cs.id) {
            value = gtk_progress_bar_new();
            gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(value), TRUE);
            gtk_progress_bar_set_text(GTK_PROGRESS_BAR(value), "");
            gtk_widget_set_valign(value, GTK_ALIGN_CENTER);
            gtk_widget_set_size_request(value, 150, -1);
            gtk_grid_attach(GTK_GRID(grid), value, column, row < 0 ? 0 : row, 2, 1);
            column += 2;
        } else {
            value = gtk_label_new(cs.title.c_str());
            gtk_widget_set_halign(value, GTK_ALIGN_START);
            gtk_label_set_width_chars(GTK_LABEL(value), column == 1 ? 10 : 4);
            gtk_label_set_xalign(GTK_LABEL(value), 0.0f);
            gtk_grid_attach(GTK_GRID(grid), value, column++, row < 0 ? 0 : row, 1, 1);
        }
        Shown& s = state.shown[c];
        s.widget = value;
        s.dialog = hwnd;
        show_item_text(c, s);
    }
    g_signal_connect(d.widget, "delete-event", G_CALLBACK(modeless_close_requested), hwnd);
    g_signal_connect(d.widget, "map-event", G_CALLBACK(report_on_map), nullptr);
    // Only the content is shown here; show_window_state shows the window after it has moved it to
    // its place.
    gtk_widget_show_all(grid);
}

// Writes place, size, text, visibility and enabled state of a window or control into its widgets,
// as far as its kind has them. It serves both window_created and window_changed, and is also where
// a modeless dialog first gets its widgets.
void show_window_state(HWND hwnd) {
    Shown* s = shown_of(hwnd);
    if (!s) {
        const WindowState st = window_state(hwnd);
        // A dialog made with create_window is passed over until the model makes it visible; only
        // then are its widgets built. A window with a parent or another class, if it has no entry,
        // has nothing on screen to update.
        if (st.parent || st.class_name != "#32770" || !st.visible) return;
        create_modeless(hwnd, st);
        s = shown_of(hwnd);
    }
    const WindowState st = window_state(hwnd);
    if (s->modeless) {
        gtk_window_set_title(GTK_WINDOW(s->widget), st.title.c_str());
        int x = st.x, y = st.y;
        // Overwrites x and y only when the main window is on screen; otherwise the model's own
        // place is used.
        beside_main_window(&x, &y);
        gtk_window_move(GTK_WINDOW(s->widget), x, y);
        gtk_widget_set_visible(s->widget, st.visible);
    } else if (s->client) {
        gtk_window_set_title(GTK_WINDOW(s->widget), st.title.c_str());
        int cw = 0, ch = 0;
        client_size(st, &cw, &ch);
        // The window cannot be resized by hand and so follows its content: the client's size
        // request, plus the menu bar, is what sets its size.
        gtk_widget_set_size_request(s->client, cw, ch);
        gtk_widget_set_size_request(s->picture, cw, ch);
        gtk_window_move(GTK_WINDOW(s->widget), st.x, st.y);
        if (st.visible && !gtk_widget_get_visible(s->widget)) gtk_widget_show(s->widget);
        if (!st.visible && gtk_widget_get_visible(s->widget)) gtk_widget_hide(s->widget);
    } else {
        Shown* parent = shown_of(st.parent);
        // The frame is what sits in the fixed area, so it is moved, not the control. Controls of
        // dialogs have no frame and stay where the dialog's layout put them.
        if (parent && parent->client && s->frame) gtk_fixed_move(GTK_FIXED(parent->client), s->frame, st.x, st.y);
        if (s->frame) gtk_widget_set_size_request(s->frame, st.width, st.height);
        gtk_widget_set_size_request(s->widget, st.width, st.height);
        gtk_widget_set_sensitive(s->widget, st.enabled);
        gtk_widget_set_visible(s->frame ? s->frame : s->widget, st.visible);
        if (GTK_IS_BUTTON(s->widget)) gtk_button_set_label(GTK_BUTTON(s->widget), st.title.c_str());
    }
    report_later();
}

// ---- message boxes and file choosers ----------------------------------------------

GtkWindow* top_level_of(HWND owner) {
    Shown* s = shown_of(owner);
    if (!s) {
        // An owner may be a control without an entry; its parent's window is tried then. Null is
        // accepted by GTK and gives a box with no parent.
        if (!owner || !is_window(owner)) return nullptr;
        s = shown_of(window_state(owner).parent);
    }
    return s && GTK_IS_WINDOW(s->widget) ? GTK_WINDOW(s->widget) : nullptr;
}

// The program's window, which owns the dialogs.
GtkWindow* main_window() {
    for (auto& [hwnd, s] : state.shown)
        if (s.client) return GTK_WINDOW(s.widget);
    return nullptr;
}

void run_dialog(int resource, HWND dialog);

// Runs on the GTK thread only and returns when the person closes the box. However it is closed the
// answer is IDOK, the one button there is.
int show_message_box(HWND owner, const MessageBoxRecord& box) {
    const GtkMessageType type = (box.flags & MB_ICONERROR) ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;
    GtkWidget* dialog =
        gtk_message_dialog_new(top_level_of(owner), GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", box.text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), box.caption.c_str());
    ++state.boxes_shown;
    // Queued before gtk_dialog_run, whose nested loop runs the idle: the report can then count the
    // box while it is still open.
    report_later();
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return IDOK;
}

class GtkResponder final : public Responder {
public:
    bool choose_file(const FileRequest& request, std::string* path) override {
        GtkWidget* dialog = gtk_file_chooser_dialog_new(
            request.save ? "Save As" : "Open", top_level_of(request.owner),
            request.save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
            request.save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        gtk_window_set_default_size(GTK_WINDOW(dialog), 760, 480);
        for (const FileFilter& f : request.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.description.c_str());
            std::size_t from = 0;
            // Walks the parts between semicolons. "*.vob;*.m2v" is 11 long: the first part ends at
            // 5, the second at 11, then from is 12 and the loop ends. Empty parts add no pattern.
            while (from <= f.pattern.size()) {
                std::size_t to = f.pattern.find(';', from);
                if (to == std::string::npos) to = f.pattern.size();
                std::string pattern = f.pattern.substr(from, to - from);
                // DVD files come in capitals (VTS_01_1.VOB): both cases match.
                std::string upper = pattern;
                for (char& c : upper) c = static_cast<char>(g_ascii_toupper(c));
                if (!pattern.empty()) gtk_file_filter_add_pattern(filter, pattern.c_str());
                if (upper != pattern) gtk_file_filter_add_pattern(filter, upper.c_str());
                from = to + 1;
            }
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
        }
        bool chosen = false;
        if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                *path = name;
                g_free(name);
                chosen = true;
            }
        }
        gtk_widget_destroy(dialog);
        return chosen;
    }
    void work_dialog(int resource, HWND dialog) override {
        if (on_gtk_thread()) run_dialog(resource, dialog);
    }
};

// ---- modal dialogs ----------------------------------------------------------------
//
// A dialog template names its controls but not their places: they stand one
// under the other, the buttons in a row at the bottom. What the person does
// reaches the dialog's procedure as the responder's steps would.

void show_item_text(HWND control, Shown& s) {
    const std::string text = get_dlg_item_text(s.dialog, get_dlg_ctrl_id(control));
    Updating quiet;
    if (GTK_IS_LABEL(s.widget)) gtk_label_set_text(GTK_LABEL(s.widget), text.c_str());
    // Typing comes back here: dialog_entry_changed stores the text in the model, which reports the
    // change. Setting the same text again would move the person's cursor, so equal text is left
    // alone.
    if (GTK_IS_ENTRY(s.widget) && text != gtk_entry_get_text(GTK_ENTRY(s.widget)))
        gtk_entry_set_text(GTK_ENTRY(s.widget), text.c_str());
    if (GTK_IS_PROGRESS_BAR(s.widget)) {
        // The field's text is the bar's position.
        const auto bar = state.bars.find(get_dlg_ctrl_id(s.dialog));
        if (bar == state.bars.end()) return;
        char* end = nullptr;
        const long v = std::strtol(text.c_str(), &end, 10);
        // The whole text must be a number. The empty test is needed because strtol on an empty
        // string stops at its end too, which would pass for one.
        const bool number = !text.empty() && end && *end == '\0';
        // A range of 0 or less counts as 1 to avoid dividing by zero. With range 200, "50" gives
        // 0.25; "250" fills the bar at 1.0 but is still shown as 250 with its unit; "n/a" empties
        // both bar and text.
        const long range = bar->second.range > 0 ? bar->second.range : 1;
        const long pos = number ? std::clamp(v, 0L, range) : 0;
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(s.widget), static_cast<double>(pos) / range);
        gtk_progress_bar_set_text(GTK_PROGRESS_BAR(s.widget), number ? (text + bar->second.unit).c_str() : "");
    }
}

void show_control_state(HWND hwnd, Shown& s) {
    if (GTK_IS_SCALE(s.widget)) {
        show_trackbar(hwnd, s);
        return;
    }
    const WindowState st = window_state(hwnd);
    Updating quiet;
    // The list is rebuilt whole on each change. Removing and selecting rows can emit row-selected,
    // which the Updating above keeps from reaching the model.
    if (GTK_IS_LIST_BOX(s.widget)) {
        GtkListBox* list = GTK_LIST_BOX(s.widget);
        GList* rows = gtk_container_get_children(GTK_CONTAINER(list));
        for (GList* r = rows; r; r = r->next) gtk_widget_destroy(GTK_WIDGET(r->data));
        g_list_free(rows);
        for (const std::string& entry : st.list) {
            GtkWidget* label = gtk_label_new(entry.c_str());
            gtk_widget_set_halign(label, GTK_ALIGN_START);
            gtk_list_box_insert(list, label, -1);
        }
        gtk_widget_show_all(s.widget);
        GtkListBoxRow* row = st.cur_sel >= 0 ? gtk_list_box_get_row_at_index(list, st.cur_sel) : nullptr;
        gtk_list_box_select_row(list, row);
    } else if (GTK_IS_CHECK_BUTTON(s.widget)) {
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(s.widget), st.check != 0);
    }
}

void dialog_button_clicked(GtkButton*, gpointer data) {
    const HWND button = static_cast<HWND>(data);
    // The dialog and id are read before press_button runs, since the press may end the dialog and
    // its entries.
    if (Shown* s = shown_of(button)) press_button(s->dialog, get_dlg_ctrl_id(button));
}

void dialog_check_toggled(GtkToggleButton*, gpointer data) {
    if (state.updating) return;
    const HWND box = static_cast<HWND>(data);
    // The model toggles it and tells the procedure, as a click does.
    if (Shown* s = shown_of(box)) click_check_box(s->dialog, get_dlg_ctrl_id(box));
}

void dialog_slider_moved(GtkRange* range, gpointer data) {
    if (state.updating) return;
    const HWND slider = static_cast<HWND>(data);
    if (Shown* s = shown_of(slider))
        move_slider(s->dialog, get_dlg_ctrl_id(slider), static_cast<int>(gtk_range_get_value(range) + 0.5));
}

void dialog_row_selected(GtkListBox*, GtkListBoxRow* row, gpointer data) {
    if (state.updating) return;
    const HWND list = static_cast<HWND>(data);
    if (Shown* s = shown_of(list))
        select_list_item(s->dialog, get_dlg_ctrl_id(list), row ? gtk_list_box_row_get_index(row) : -1);
}

void dialog_entry_changed(GtkEditable* editable, gpointer data) {
    if (state.updating) return;
    const HWND edit = static_cast<HWND>(data);
    if (Shown* s = shown_of(edit))
        set_dlg_item_text(s->dialog, get_dlg_ctrl_id(edit), gtk_entry_get_text(GTK_ENTRY(editable)));
}

gboolean dialog_close_requested(GtkWidget*, GdkEvent*, gpointer data) {
    // The close box: the model closes the dialog as its close box does.
    if (Shown* s = shown_of(static_cast<HWND>(data)); s && s->dialog_loop) g_main_loop_quit(s->dialog_loop);
    return TRUE;
}

// Return presses the OK button and Escape is the close box, as in a dialog
// of the original window system.
gboolean dialog_key_pressed(GtkWidget*, GdkEventKey* event, gpointer data) {
    const HWND dialog = static_cast<HWND>(data);
    Shown* s = shown_of(dialog);
    if (!s) return FALSE;
    if (event->keyval == GDK_KEY_Escape) {
        if (s->dialog_loop) g_main_loop_quit(s->dialog_loop);
        return TRUE;
    }
    if (event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter) {
        const HWND ok = get_dlg_item(dialog, IDOK);
        // A disabled OK, or none, lets Return pass on to the focused widget.
        if (!ok || !is_window_enabled(ok)) return FALSE;
        press_button(dialog, IDOK);
        return TRUE;
    }
    return FALSE;
}

// A control of a dialog as a widget, its signals connected; what holds it
// (a list's scrolled window) in *outer.
GtkWidget* dialog_widget(HWND dialog, HWND c, const WindowState& cs, GtkWidget** outer) {
    // The signals are connected before run_dialog writes the model's state into the widgets, so
    // the handlers rely on Updating to tell that from a person's input.
    GtkWidget* w = nullptr;
    *outer = nullptr;
    if (cs.class_name == "LISTBOX") {
        w = gtk_list_box_new();
        g_signal_connect(w, "row-selected", G_CALLBACK(dialog_row_selected), c);
        GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
        gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
        gtk_style_context_add_class(gtk_widget_get_style_context(w), "kestrel-list");
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
        gtk_widget_set_size_request(scroll, 420, 160);
        gtk_widget_set_hexpand(scroll, TRUE);
        gtk_widget_set_vexpand(scroll, TRUE);
        gtk_container_add(GTK_CONTAINER(scroll), w);
        *outer = scroll;
    } else if (cs.class_name == "BUTTON" && (cs.style & 0xF) == BS_AUTOCHECKBOX) {
        w = gtk_check_button_new_with_label(cs.title.c_str());
        g_signal_connect(w, "toggled", G_CALLBACK(dialog_check_toggled), c);
    } else if (cs.class_name == "BUTTON") {
        w = gtk_button_new_with_label(cs.title.c_str());
        g_signal_connect(w, "clicked", G_CALLBACK(dialog_button_clicked), c);
    } else if (cs.class_name == "msctls_trackbar32") {
        w = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 100, 1);
        // The dialog's own text beside it says the value (what the slider
        // stands for, not its position).
        gtk_scale_set_draw_value(GTK_SCALE(w), FALSE);
        gtk_range_set_round_digits(GTK_RANGE(w), 0);
        gtk_widget_set_size_request(w, 260, -1);
        gtk_widget_set_hexpand(w, TRUE);
        g_signal_connect(w, "value-changed", G_CALLBACK(dialog_slider_moved), c);
    } else if (cs.class_name == "EDIT") {
        w = gtk_entry_new();
        gtk_entry_set_width_chars(GTK_ENTRY(w), 12);
        gtk_widget_set_hexpand(w, TRUE);
        g_signal_connect(w, "changed", G_CALLBACK(dialog_entry_changed), c);
    } else {
        w = gtk_label_new(cs.title.c_str());
        gtk_label_set_xalign(GTK_LABEL(w), 0.0f);
        gtk_label_set_line_wrap(GTK_LABEL(w), TRUE);
        gtk_label_set_max_width_chars(GTK_LABEL(w), 60);
    }
    gtk_widget_set_sensitive(w, cs.enabled);
    Shown& s = state.shown[c];
    s.widget = w;
    s.dialog = dialog;
    return w;
}

GtkWidget* row_label(const std::string& text) {
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    return label;
}

void close_clicked(GtkButton*, gpointer data) {
    // As the close box: the model closes the dialog as its close box does.
    if (Shown* s = shown_of(static_cast<HWND>(data)); s && s->dialog_loop) g_main_loop_quit(s->dialog_loop);
}

// Builds a modal dialog from the model's controls and the described layout, then blocks in a
// nested loop until it is answered or closed. It makes all widgets first, places the described
// rows, then places what is left, and only then fills in the state. It does not destroy the
// window: that follows when the model reports the dialog destroyed.
void run_dialog(int resource, HWND dialog) {
    const WindowState st = window_state(dialog);
    const auto described = state.layouts.find(resource);
    // A copy, empty when the dialog was never described; then all its controls fall to the second
    // pass below.
    const DialogLayout layout = described == state.layouts.end() ? DialogLayout{} : described->second;
    Shown& d = state.shown[dialog];
    d.widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(d.widget), st.title.c_str());
    gtk_window_set_modal(GTK_WINDOW(d.widget), TRUE);
    gtk_window_set_type_hint(GTK_WINDOW(d.widget), GDK_WINDOW_TYPE_HINT_DIALOG);
    if (GtkWindow* parent = main_window()) {
        gtk_window_set_transient_for(GTK_WINDOW(d.widget), parent);
        gtk_window_set_position(GTK_WINDOW(d.widget), GTK_WIN_POS_CENTER_ON_PARENT);
    }
    if (layout.min_width > 0) gtk_widget_set_size_request(d.widget, layout.min_width, -1);

    // A column: the list with its buttons beside it, the rows of label,
    // control and value, and the buttons at the bottom.
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(column), 12);
    gtk_container_add(GTK_CONTAINER(d.widget), column);
    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 8);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
    GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
    gtk_box_set_spacing(GTK_BOX(buttons), 6);

    const std::vector<HWND> controls = child_windows(dialog);
    std::map<int, HWND> by_id;
    std::map<HWND, GtkWidget*> outer_of, widget_of;
    for (const HWND c : controls) {
        const WindowState cs = window_state(c);
        GtkWidget* outer = nullptr;
        widget_of[c] = dialog_widget(dialog, c, cs, &outer);
        outer_of[c] = outer ? outer : widget_of[c];
        // Plain texts share the id 0 and cannot be told apart by it, so they are left out and
        // reached only in the second pass.
        if (cs.id != 0) by_id[cs.id] = c;
    }
    std::map<HWND, bool> placed;
    int row = 0;
    // Hands out each control once. A layout may name an id that the dialog lacks, or name one
    // twice; both give null and the row or value is passed over.
    const auto take = [&](int id) -> HWND {
        const auto it = by_id.find(id);
        if (it == by_id.end() || placed[it->second]) return nullptr;
        placed[it->second] = true;
        return it->second;
    };
    for (const ControlRow& r : layout.rows) {
        const HWND c = take(r.id);
        if (!c) continue;
        GtkWidget* w = outer_of[c];
        const bool check = GTK_IS_CHECK_BUTTON(w);
        if (!r.label.empty()) gtk_grid_attach(GTK_GRID(grid), row_label(r.label), 0, row, 1, 1);
        // Three columns: label, control, value. A check box carries its own text, so without a
        // label it starts in column 0. With a value the control ends before column 2: span 1 from
        // column 1, or 2 from column 0. Without one it runs to the end, spanning 2 or 3.
        const int from = r.label.empty() && check ? 0 : 1;
        if (const HWND v = r.value_id ? take(r.value_id) : nullptr) {
            GtkWidget* value = widget_of[v];
            // Room for "-256" without the row moving as the value changes.
            gtk_label_set_width_chars(GTK_LABEL(value), 5);
            gtk_label_set_xalign(GTK_LABEL(value), 1.0f);
            gtk_grid_attach(GTK_GRID(grid), w, from, row, 2 - from, 1);
            gtk_grid_attach(GTK_GRID(grid), value, 2, row, 1, 1);
        } else {
            gtk_grid_attach(GTK_GRID(grid), w, from, row, 3 - from, 1);
        }
        if (GTK_IS_SCALE(w))
            for (const int tick : r.ticks) gtk_scale_add_mark(GTK_SCALE(w), tick, GTK_POS_BOTTOM, nullptr);
        ++row;
    }
    // What the description leaves out, in the template's order: a list with
    // the buttons that belong beside it, texts as lines (one right after an
    // edit field is its unit, beside it), the other buttons at the bottom.
    GtkWidget* side = nullptr;
    bool has_ok_or_cancel = false;
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const HWND c = controls[i];
        if (placed[c]) continue;
        placed[c] = true;
        const WindowState cs = window_state(c);
        GtkWidget* w = outer_of[c];
        const bool side_button =
            std::find(layout.side_buttons.begin(), layout.side_buttons.end(), cs.id) != layout.side_buttons.end();
        if (cs.class_name == "LISTBOX") {
            GtkWidget* body = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
            gtk_box_pack_start(GTK_BOX(body), w, TRUE, TRUE, 0);
            if (!layout.side_buttons.empty()) {
                side = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
                gtk_box_pack_start(GTK_BOX(body), side, FALSE, FALSE, 0);
            }
            gtk_box_pack_start(GTK_BOX(column), body, TRUE, TRUE, 0);
        } else if (GTK_IS_BUTTON(w) && !GTK_IS_CHECK_BUTTON(w)) {
            if (cs.id == IDOK || cs.id == IDCANCEL) has_ok_or_cancel = true;
            // Takes effect only for a button that comes after the list in the template, since side
            // is made when the list is met; an earlier one goes to the bottom row.
            if (side_button && side) gtk_box_pack_start(GTK_BOX(side), w, FALSE, FALSE, 0);
            else gtk_container_add(GTK_CONTAINER(buttons), w);
        } else if (GTK_IS_ENTRY(w)) {
            int span = 3;
            // The text after an edit field counts as its unit when it has id 0 and no place yet.
            // It takes column 2 and the field shrinks from three columns to two; marking it placed
            // makes the loop pass over it.
            if (i + 1 < controls.size() && !placed[controls[i + 1]] && GTK_IS_LABEL(widget_of[controls[i + 1]]) &&
                get_dlg_ctrl_id(controls[i + 1]) == 0) {
                placed[controls[i + 1]] = true;
                gtk_grid_attach(GTK_GRID(grid), widget_of[controls[i + 1]], 2, row, 1, 1);
                span = 2;
            }
            gtk_grid_attach(GTK_GRID(grid), w, 0, row++, span, 1);
        } else {
            gtk_grid_attach(GTK_GRID(grid), w, 0, row++, 3, 1);
        }
    }
    if (row > 0) gtk_box_pack_start(GTK_BOX(column), grid, FALSE, FALSE, 0);
    // A dialog whose changes take effect as they are made has neither OK
    // nor Cancel: its Close does what the close box does.
    if (!has_ok_or_cancel) {
        GtkWidget* close = gtk_button_new_with_label("Close");
        g_signal_connect(close, "clicked", G_CALLBACK(close_clicked), dialog);
        gtk_container_add(GTK_CONTAINER(buttons), close);
        d.close = close;
    }
    gtk_box_pack_end(GTK_BOX(column), buttons, FALSE, FALSE, 0);

    for (const HWND c : controls) {
        Shown& s = state.shown[c];
        const WindowState cs = window_state(c);
        if (cs.class_name == "STATIC" || cs.class_name == "EDIT") {
            // An empty item text leaves the title that dialog_widget gave the label.
            if (!get_dlg_item_text(dialog, cs.id).empty()) show_item_text(c, s);
        } else {
            show_control_state(c, s);
        }
    }
    g_signal_connect(d.widget, "delete-event", G_CALLBACK(dialog_close_requested), dialog);
    g_signal_connect(d.widget, "key-press-event", G_CALLBACK(dialog_key_pressed), dialog);
    g_signal_connect(d.widget, "map-event", G_CALLBACK(report_on_map), nullptr);
    gtk_widget_show_all(d.widget);
    report_later();
    // The loop runs on the default context, so repaints, pump and pump_tick go on while the dialog
    // is open. It is ended by dialog_ended, by the close box, by Escape or by the added Close
    // button.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // Set before the loop runs, since the handlers end the dialog through this pointer and the
    // report lists a dialog only while it is set.
    state.shown[dialog].dialog_loop = loop;
    g_main_loop_run(loop);
    // Looked up again because the dialog may have been destroyed while the loop ran, and d with
    // it. Clearing the pointer keeps a later dialog_ended from using the loop that is released
    // next.
    if (Shown* left = shown_of(dialog)) left->dialog_loop = nullptr;
    g_main_loop_unref(loop);
}

// ---- the backend ------------------------------------------------------------------

class GtkBackend final : public Backend {
public:
    void window_created(HWND hwnd) override {
        if (!on_gtk_thread()) return;
        const WindowState st = window_state(hwnd);
        // Dialogs are worked by the responder; what has a class of its own
        // and no parent is a window of the program.
        if (!st.parent) {
            if (st.class_name != "#32770") create_top_level(hwnd, st);
        } else {
            create_control(hwnd, st);
        }
        show_window_state(hwnd);
    }
    void window_destroyed(HWND hwnd) override {
        Shown* s = shown_of(hwnd);
        if (!s) return;
        // For a control the frame is destroyed and takes the widget inside it along. w is read
        // now, as s is void once its entry is erased.
        GtkWidget* w = s->frame ? s->frame : s->widget;
        // Its controls go with it.
        for (auto it = state.shown.begin(); it != state.shown.end();) {
            if (it->first != hwnd && window_state(it->first).parent == hwnd) it = state.shown.erase(it);
            else ++it;
        }
        // The entry goes before the widget does, so a handler run during destruction finds nothing
        // through shown_of and returns.
        state.shown.erase(hwnd);
        if (w) gtk_widget_destroy(w);
        report_later();
    }
    void window_changed(HWND hwnd) override { show_window_state(hwnd); }
    void control_changed(HWND hwnd) override {
        if (Shown* s = shown_of(hwnd)) {
            show_control_state(hwnd, *s);
            report_later();
        }
    }
    void dialog_item_changed(HWND dialog, int id) override {
        for (auto& [hwnd, s] : state.shown)
            if (s.dialog == dialog && get_dlg_ctrl_id(hwnd) == id) show_item_text(hwnd, s);
        report_later();
    }
    void dialog_ended(HWND dialog) override {
        if (Shown* s = shown_of(dialog); s && s->dialog_loop) g_main_loop_quit(s->dialog_loop);
    }
    void surface_changed(HWND hwnd) override {
        if (Shown* s = shown_of(hwnd); s && s->picture) {
            ++s->generation;
            gtk_widget_queue_draw(s->picture);
            report_later();
        }
    }
    void menu_attached(HWND hwnd) override {
        if (Shown* s = shown_of(hwnd); s && s->client) build_menu_bar(hwnd, *s, window_state(hwnd).menu);
    }
    void menu_check_changed(HMENU menu, int id) override { on_gtk(new Mark{menu, id, false}); }
    void menu_item_deleted(HMENU menu, int id) override { on_gtk(new Mark{menu, id, true}); }
    int message_box(HWND owner, const MessageBoxRecord& box) override {
        if (on_gtk_thread()) return show_message_box(owner, box);
        // From the worker: the window's thread shows it, and the worker
        // waits for the answer as it would for its own box.
        int result = IDOK;
        // The lambda writes to result on the caller's stack, so this relies on call_on_owner
        // returning only after it has run. An owner that is null or gone has no thread to ask, and
        // IDOK is returned.
        if (owner && is_window(owner)) call_on_owner(owner, [&] { result = show_message_box(owner, box); });
        return result;
    }
    void wake(std::thread::id owner) override {
        if (owner != state.thread) return;
        // exchange lets only the first of several wakes queue a pump; the rest are served by it.
        // The default priority puts it ahead of GTK's repaints.
        if (!state.wake_pending.exchange(true)) g_idle_add_full(G_PRIORITY_DEFAULT, pump, nullptr, nullptr);
    }

private:
    // Names an item, not its mark: show_mark asks the model when the call runs, so of several
    // quick changes the last one shows. Allocated by the caller and deleted by the function that
    // on_gtk runs.
    struct Mark {
        HMENU menu;
        int id;
        bool deleted;
    };
    static void on_gtk(Mark* mark) {
        // Runs the function at once if the caller owns or can take the default context, as on the
        // GTK thread; from another thread it is queued for the main loop.
        g_main_context_invoke(
            nullptr,
            [](gpointer data) -> gboolean {
                const Mark* m = static_cast<Mark*>(data);
                if (m->deleted) {
                    for (auto& [hwnd, s] : state.shown) {
                        if (s.menu != m->menu) continue;
                        auto it = s.items.find(m->id);
                        if (it == s.items.end()) continue;
                        gtk_widget_destroy(it->second);
                        s.items.erase(it);
                    }
                } else {
                    show_mark(m->menu, m->id);
                }
                delete m;
                return G_SOURCE_REMOVE;
            },
            mark);
    }
};

GtkBackend gtk_backend;
GtkResponder gtk_responder;

}  // namespace

bool open_display(int* argc, char*** argv, std::string* why) {
    // The picture is painted pixel for pixel: one device pixel per pixel.
    g_setenv("GDK_SCALE", "1", TRUE);
    // GDK reads GDK_SCALE as it starts, so it is set before this call. gtk_init_check returns
    // false without a display, where gtk_init would end the program.
    if (!gtk_init_check(argc, argv)) {
        const char* display = g_getenv("DISPLAY");
        *why = std::string("cannot open display ") + (display && *display ? display : "(DISPLAY is not set)");
        return false;
    }
    state.thread = std::this_thread::get_id();
    // The installed icon (share/icons/hicolor/scalable/apps/kestrel.svg).
    gtk_window_set_default_icon_name("kestrel");
    // Controls as small as the model's: 30 x 30 buttons. Without their
    // shadow: the theme draws it up to two rows above the button, outside the
    // control's window, onto the picture's last rows (every time when the
    // desktop's animations are off, now and then when they are on).
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(
        css,
        "button.kestrel-control { padding: 0; min-width: 0; min-height: 0; box-shadow: none; }"
        " scale { padding: 6px 4px; }"
        // A dialog's list: its frame and its chosen entry seen in any state
        // of the window.
        "list.kestrel-list row { padding: 3px 6px; }"
        "list.kestrel-list row:selected, list.kestrel-list row:selected:backdrop { background-color: #3584e4;"
        " background-image: none; color: #ffffff; }"
        "list.kestrel-list row:selected label, list.kestrel-list row:selected:backdrop label { color: #ffffff; }",
        -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    return true;
}

// Call after open_display: the model starts to call the backend from here on, and its calls make
// GTK widgets.
void install() {
    set_backend(&gtk_backend);
    set_responder(&gtk_responder);
}

int run_main_loop() {
    g_timeout_add(50, pump_tick, nullptr);
    // What was sent or posted before the loop ran.
    pump(nullptr);
    if (!state.quit) gtk_main();
    // From here the model's changes reach no widgets, so windows torn down after the loop do not
    // call into GTK through the backend.
    set_backend(nullptr);
    return state.exit_code;
}

void report_state_to(const std::string& path) { state.report_path = path; }

// Read by run_dialog as it builds, so a layout must be set before the dialog opens; a second
// description of the same dialog replaces the first.
void describe_dialog(int resource, const DialogLayout& layout) { state.layouts[resource] = layout; }

// field is the id of the first field under the heading; create_modeless reads this once, as it
// builds the window.
void describe_heading(int resource, int field, const std::string& text) { state.headings[resource][field] = text; }

// The field's text, read as a number from 0 to range, sets the fill; unit is appended to it as it
// stands, so any space between them must be part of unit.
void describe_bar(int resource, int id, int range, const std::string& unit) {
    state.bars[resource] = State::Bar{id, range, unit};
}

}  // namespace platform::gtk
