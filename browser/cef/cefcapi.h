// The browser engine's C interface as the CEF back end uses it, laid out as the Linux build of the 109.1.18 release
// lays it out: reference-counted structures of function pointers that carry their size (every slot in the engine's
// order, so the engine never calls past the end of a structure of ours), UTF-16 strings, and the exported calls,
// resolved at run time from "libcef.so". tests/browser/cef_abi_test.cpp holds the sizes and offsets to check.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// The engine's enumerations are ints on the wire, and a newer engine passes values this list does not name (a
// termination status, a transition with qualifier bits): each has int beneath it, so any such value is one it can
// hold, to be told apart from the named ones rather than being undefined.

// ---- Sizes the engine checks ----

constexpr size_t CEF_SETTINGS_SIZE = 440;
// The sum for 8-byte pointers: 8 for size, 4 plus 4 of padding for the frame rate, six strings of
// 24 (to 160), four font sizes (to 176), the encoding (to 200), twelve states and a colour (to
// 252, padded to 256), the language list (to 280), and one state padded to 288. Adding, dropping
// or widening a field moves the sum, and the static_assert after the record stops the build.
constexpr size_t CEF_BROWSER_SETTINGS_SIZE = 288;

// The interface revision this program is built for: the platform hash that the Linux build of the release reports
// (each platform's build reports its own).
#define CEF_API_HASH_EXPECTED "e3e836b304098732708acf972e82fb6fcb2516a7"
// The release's full version text in CEF's usual form: the CEF release, a commit mark, and the
// Chromium release it is built on. It has to be changed together with the hash above and the
// structures below, since the three describe the same build.
#define CEF_VERSION_TEXT "109.1.18+gf1c41e4+chromium-109.0.5414.120"

// ---- Strings ----

typedef struct _cef_string_utf16_t {
    // Points at UTF-16 code units, not characters: a character outside the basic plane takes two,
    // so a string of one emoji has length 2. Go by length rather than by a terminating zero,
    // because borrowed memory need not have one.
    char16_t *str;
    size_t length;
    // Frees str, and also marks who owns it. Null means that the memory is borrowed and must
    // outlive the string; non-null means that clearing the string calls it on str. Copying the
    // structure by plain assignment leaves two owners of one buffer, so only one of them may be
    // cleared.
    void (*dtor)(char16_t *str);
} cef_string_utf16_t;
// The same layout for UTF-8, used here as the output of cef_string_utf16_to_utf8. It is released
// with cef_string_utf8_clear, not with the UTF-16 call, because the destructor takes another
// pointer type.
typedef struct _cef_string_utf8_t {
    char *str;
    // Counts bytes: the one character U+00E9 gives length 2 here and length 1 in the UTF-16 form,
    // so a length must not be carried over from one form to the other.
    size_t length;
    void (*dtor)(char *str);
} cef_string_utf8_t;
// Fixes the string type in the signatures and records below. The engine is built for one choice,
// so pointing this at another width would still compile in places but would no longer match the
// library.
typedef cef_string_utf16_t cef_string_t;
// A string allocated by the engine, structure and buffer both, that the receiver must give back
// with cef_string_userfree_utf16_free. Clearing it would free the buffer but leak the structure.
// An empty result comes back as a null pointer, so test it before reading length.
typedef cef_string_utf16_t *cef_string_userfree_t;
// This and the two map types are pointers to structures that are not defined, so code here can
// hold them and pass them back but cannot look inside. The alloc call of the same family makes one
// and the free call ends it.
typedef struct _cef_string_list_opaque *cef_string_list_t;
typedef struct _cef_string_map_opaque *cef_string_map_t;
// Unlike the plain map this keeps several entries under one key, which HTTP headers need: two
// Set-Cookie lines stay two entries. Reading it therefore goes by index over the whole size
// instead of stopping at the first match.
typedef struct _cef_string_multimap_opaque *cef_string_multimap_t;

// ---- Plain values ----

typedef enum : int { STATE_DEFAULT = 0, STATE_ENABLED, STATE_DISABLED } cef_state_t;
// The values count up from 0, so TID_IO is 5 and TID_RENDERER is 6. The last one names the main
// thread of a render process, while the others belong to the browser process, so posting to an id
// from the wrong kind of process fails.
typedef enum : int {
    TID_UI = 0,
    TID_FILE_BACKGROUND,
    TID_FILE_USER_VISIBLE,
    TID_FILE_USER_BLOCKING,
    TID_PROCESS_LAUNCHER,
    TID_IO,
    TID_RENDERER,
} cef_thread_id_t;
// Names the end of a process message: the target in the frame's send_process_message and the
// source in on_process_message_received. Browser is 0, so a zeroed variable means the browser
// process.
typedef enum : int { PID_BROWSER = 0, PID_RENDERER } cef_process_id_t;
// Rising values mean graver messages, with INFO 2, WARNING 3, ERROR 4 and FATAL 5. The two ends
// are not severities: 0 leaves the choice to the engine, and 99 turns logging off, so a plain
// comparison such as level >= ERROR also accepts DISABLE.
typedef enum : int {
    LOGSEVERITY_DEFAULT = 0,
    LOGSEVERITY_VERBOSE = 1,
    LOGSEVERITY_INFO,
    LOGSEVERITY_WARNING,
    LOGSEVERITY_ERROR,
    LOGSEVERITY_FATAL,
    LOGSEVERITY_DISABLE = 99,
} cef_log_severity_t;
// One press that types a character reaches the page as several events in order: a key-down form,
// then CHAR with the text, then KEYUP. Sending the key-down alone moves the caret or fires a
// shortcut but types nothing.
typedef enum : int { KEYEVENT_RAWKEYDOWN = 0, KEYEVENT_KEYDOWN, KEYEVENT_KEYUP, KEYEVENT_CHAR } cef_key_event_type_t;
// Counts from 0, where X11 counts its buttons from 1. Left, middle and right are 1, 2 and 3 there,
// so subtracting one maps them; X11's 4 and above are wheel or extra buttons and have no value
// here.
typedef enum : int { MBT_LEFT = 0, MBT_MIDDLE, MBT_RIGHT } cef_mouse_button_type_t;
// With windowless rendering the page and an open drop-down list are painted into separate buffers.
// PET_POPUP buffers have the popup's own size and are to be laid over the view at the place given
// by on_popup_size.
typedef enum : int { PET_VIEW = 0, PET_POPUP } cef_paint_element_type_t;
// Bits to be joined with |, used in the modifiers of key and mouse events. Control with Shift is 4
// | 2 = 6; dragging with the left button while Control is held is 4 | 16 = 20. Held buttons must
// be included in mouse moves, or the page sees a plain hover instead of a drag.
typedef enum : int {
    EVENTFLAG_NONE = 0,
    EVENTFLAG_CAPS_LOCK_ON = 1 << 0,
    EVENTFLAG_SHIFT_DOWN = 1 << 1,
    EVENTFLAG_CONTROL_DOWN = 1 << 2,
    EVENTFLAG_ALT_DOWN = 1 << 3,
    EVENTFLAG_LEFT_MOUSE_BUTTON = 1 << 4,
    EVENTFLAG_MIDDLE_MOUSE_BUTTON = 1 << 5,
    EVENTFLAG_RIGHT_MOUSE_BUTTON = 1 << 6,
    EVENTFLAG_COMMAND_DOWN = 1 << 7,
    EVENTFLAG_NUM_LOCK_ON = 1 << 8,
    EVENTFLAG_IS_KEY_PAD = 1 << 9,
    EVENTFLAG_IS_LEFT = 1 << 10,
    EVENTFLAG_IS_RIGHT = 1 << 11,
} cef_event_flags_t;
// The kind held by a list or dictionary slot. Ask for it before using a typed getter, because a
// getter of the wrong kind returns a zero or null that looks like a real value. VTYPE_INVALID is
// 0, which tells a slot without a value from one that holds VTYPE_NULL, which is 1.
typedef enum : int {
    VTYPE_INVALID = 0,
    VTYPE_NULL,
    VTYPE_BOOL,
    VTYPE_INT,
    VTYPE_DOUBLE,
    VTYPE_STRING,
    VTYPE_BINARY,
    VTYPE_DICTIONARY,
    VTYPE_LIST,
} cef_value_type_t;
// Selects which getter of a post data element has meaning: get_bytes for BYTES, get_file for FILE.
// A body can mix the kinds, so the choice is made per element.
typedef enum : int { PDE_TYPE_EMPTY = 0, PDE_TYPE_BYTES, PDE_TYPE_FILE } cef_postdataelement_type_t;
// Sub-frames are 1 and XHR is 13, so the explicit numbers are needed: left to count on, RT_XHR
// would become 2. Requests of other kinds still arrive with their own numbers, and a switch over
// this type needs a default branch.
typedef enum : int {
    RT_MAIN_FRAME = 0,
    RT_SUB_FRAME = 1,
    RT_XHR = 13,
} cef_resource_type_t;
// Bits to be joined for a request's set_flags. Skipping the cache on reading and also storing
// nothing is SKIP_CACHE | DISABLE_CACHE, that is 1 | 4 = 5. set_flags takes a plain int and
// replaces the former value, so read get_flags first to keep bits that are already set.
typedef enum : int {
    UR_FLAG_NONE = 0,
    UR_FLAG_SKIP_CACHE = 1 << 0,
    UR_FLAG_ONLY_FROM_CACHE = 1 << 1,
    UR_FLAG_DISABLE_CACHE = 1 << 2,
    UR_FLAG_ALLOW_STORED_CREDENTIALS = 1 << 3,
    UR_FLAG_REPORT_UPLOAD_PROGRESS = 1 << 4,
    UR_FLAG_NO_DOWNLOAD_DATA = 1 << 5,
    UR_FLAG_NO_RETRY_ON_5XX = 1 << 6,
    UR_FLAG_STOP_ON_REDIRECT = 1 << 7,
} cef_urlrequest_flags_t;
// Chromium network errors are negative, so a test for failure is code < 0 or code != ERR_NONE, not
// code > 0. ERR_ABORTED also stands for a load that was stopped or replaced by another, which
// callers usually tell apart from a true failure.
typedef enum : int {
    ERR_NONE = 0,
    ERR_FAILED = -2,
    ERR_ABORTED = -3,
    ERR_REQUEST_RANGE_NOT_SATISFIABLE = -328
} cef_errorcode_t;
// IO_PENDING (2) is the state of a request under way, while SUCCESS, CANCELED and FAILED are its
// ends. UNKNOWN is 0, so a zeroed status does not read as a success.
typedef enum : int {
    UR_UNKNOWN = 0,
    UR_SUCCESS,
    UR_IO_PENDING,
    UR_CANCELED,
    UR_FAILED,
} cef_urlrequest_status_t;
// One named value is enough to pass the default to set_referrer; what get_referrer_policy returns
// may be another number.
typedef enum : int { REFERRER_POLICY_DEFAULT = 0 } cef_referrer_policy_t;
// Handed to on_render_process_terminated. The names cover 0 to 3, so code that turns the status
// into text must have an answer for other values instead of indexing a table of four.
typedef enum : int {
    TS_ABNORMAL_TERMINATION = 0,
    TS_PROCESS_WAS_KILLED,
    TS_PROCESS_CRASHED,
    TS_PROCESS_OOM
} cef_termination_status_t;
// Chooses which of the dialog's inputs matter: the default text and the user_input of the reply
// have a meaning for PROMPT, while ALERT and CONFIRM are answered by the success flag alone.
typedef enum : int { JSDIALOGTYPE_ALERT = 0, JSDIALOGTYPE_CONFIRM, JSDIALOGTYPE_PROMPT } cef_jsdialog_type_t;
typedef enum : int { CT_POINTER = 0 } cef_cursor_type_t;
typedef enum : int { TT_LINK = 0 } cef_transition_type_t;
typedef enum : int { WOD_UNKNOWN = 0 } cef_window_open_disposition_t;

// Origin and extent, not two corners: the right edge is x + width and lies just outside. A
// rectangle at x 10 with width 5 covers the columns 10 to 14.
typedef struct _cef_rect_t {
    int x;
    int y;
    int width;
    int height;
} cef_rect_t;
typedef struct _cef_point_t {
    int x;
    int y;
} cef_point_t;
typedef struct _cef_size_t {
    int width;
    int height;
} cef_size_t;
// Filled in by get_screen_info; it takes 48 bytes, four 4-byte values and two rectangles.
// device_scale_factor ties view coordinates to painted pixels: a view 400 wide at a factor of 2 is
// painted into a buffer 800 wide.
typedef struct _cef_screen_info_t {
    float device_scale_factor;
    int depth;
    int depth_per_component;
    int is_monochrome;
    cef_rect_t rect;
    // The part of rect left over by panels and docks; popups are kept inside it, so it should not
    // reach beyond rect. Without panels it equals rect.
    cef_rect_t available_rect;
} cef_screen_info_t;
// Describes a cursor drawn by the page, for the custom kind in on_cursor_change. The buffer
// belongs to the engine and must be copied if the cursor is needed after the call.
typedef struct _cef_cursor_info_t {
    cef_point_t hotspot;
    float image_scale_factor;
    // Lies at offset 16: the hotspot takes 8 bytes, the scale 4, and 4 bytes of padding align the
    // pointer.
    void *buffer;
    cef_size_t size;
} cef_cursor_info_t;
// One keyboard event in both directions: passed to send_key_event and received by the keyboard
// handler. The record has no size field, so the engine cannot notice a differing layout; its 28
// bytes must stay as they are.
typedef struct _cef_key_event_t {
    cef_key_event_type_t type;
    uint32_t modifiers;
    // A Windows virtual key code on Linux too, since the page's key codes are derived from it. A
    // host fed by X11 has to translate the key symbol first; the raw platform code goes into
    // native_key_code.
    int windows_key_code;
    int native_key_code;
    int is_system_key;
    // One UTF-16 unit, so a character outside the basic plane does not fit in one event and is
    // better sent through ime_commit_text.
    char16_t character;
    // The character the key gives without the effect of modifiers such as Control. With Control
    // held, character can be a control code while this still holds the letter, which is what
    // shortcut matching needs.
    char16_t unmodified_character;
    int focus_on_editable_field;
} cef_key_event_t;
// Coordinates are relative to the view's upper left corner and in view units, not device pixels.
// At a scale factor of 2 a pointer at pixel (300, 100) is sent as (150, 50).
typedef struct _cef_mouse_event_t {
    int x;
    int y;
    uint32_t modifiers;
} cef_mouse_event_t;
// argc and argv as main received them. A subprocess learns its role from these arguments, so the
// same values must go to cef_execute_process, and the array has to stay alive while the engine
// reads it.
typedef struct _cef_main_args_t {
    int argc;
    char **argv;
} cef_main_args_t;
// An X11 window id and cursor id; the native event is an X event the back end never reads.
typedef unsigned long cef_window_handle_t;
typedef unsigned long cef_cursor_handle_t;
typedef void *cef_event_handle_t;

// Enumerations that only slots the back end never calls take; the engine passes them as int.
enum cef_drag_operations_mask_t : int {};
// These types take any int because their underlying type is fixed, though they name no value. C++
// does not convert an int to them by itself, so passing a number needs a static_cast, even for 0.
enum cef_file_dialog_mode_t : int {};
enum cef_horizontal_alignment_t : int {};
enum cef_menu_color_type_t : int {};
enum cef_preferences_type_t : int {};
enum cef_quick_menu_edit_state_flags_t : int {};
enum cef_text_input_mode_t : int {};
enum cef_v8_accesscontrol_t : int {};
enum cef_v8_propertyattribute_t : int {};
enum cef_cert_status_t : int {};
enum cef_menu_item_type_t : int {};
enum cef_context_menu_type_flags_t : int {};
enum cef_context_menu_media_type_t : int {};
enum cef_context_menu_media_state_flags_t : int {};
enum cef_context_menu_edit_state_flags_t : int {};

// Alpha, red, green and blue from the highest byte down: opaque white is 0xFFFFFFFF, opaque red
// 0xFFFF0000, and 0 is fully transparent rather than black.
typedef uint32_t cef_color_t;
// A time as one 64-bit count of microseconds from the start of 1601 in UTC. To get Unix seconds,
// divide by 1,000,000 and subtract 11,644,473,600. It is a structure rather than a bare integer,
// so it must be returned as one for the call signatures to match.
typedef struct _cef_basetime_t {
    int64_t val;
} cef_basetime_t;
// Zero cancels here, unlike in many int-returning handlers where 0 means to go on. A handler that
// returns a zeroed value from on_before_resource_load therefore blocks the load. With
// RV_CONTINUE_ASYNC (2) the request waits until the callback given with it is continued or
// cancelled.
typedef enum : int { RV_CANCEL = 0, RV_CONTINUE, RV_CONTINUE_ASYNC } cef_return_value_t;

// How the browser is attached to the screen. There is no size field to check, so a caller should
// zero the record first: leftover bytes in the strings, handles or flags would be taken as
// settings. It occupies 72 bytes.
typedef struct _cef_window_info_t {
    cef_string_t window_name;
    cef_rect_t bounds;
    // For a windowed browser this is the window that holds it. With windowless rendering no child
    // window is made, and the value serves to find the monitor and as a parent for dialogs.
    cef_window_handle_t parent_window;
    // Needs windowless_rendering_enabled in cef_settings_t as well, and a client whose
    // get_render_handler returns a handler, because the picture has no other way out than
    // on_paint.
    int windowless_rendering_enabled;
    // Moves painting from on_paint to on_accelerated_paint where the platform supports it. A
    // client that fills in on_paint alone must leave this 0.
    int shared_texture_enabled;
    // When set, frames are no longer produced on a timer; the host asks for them with
    // send_external_begin_frame. Setting it without making those calls leaves the view unpainted.
    int external_begin_frame_enabled;
    // An output for windowed browsers: the handle of the window that was made. It starts at offset
    // 64, since three ints end at 60 and the handle needs 8-byte alignment.
    cef_window_handle_t window;
} cef_window_info_t;

// Settings for the whole process, read once by cef_initialize. Zeroing the record and then setting
// size gives the engine's defaults, since empty strings and zero numbers mean that nothing was
// chosen. Strings set here are owned by the caller, who clears them after the call.
typedef struct _cef_settings_t {
    // Must hold sizeof(cef_settings_t), which is 440, before the record is passed on. It is how
    // the engine recognises the layout, so a record that was only zeroed is refused.
    size_t size;
    // Turns off the sandbox for the subprocesses. The choice must be made before cef_initialize,
    // as it is carried to each subprocess when that is launched.
    int no_sandbox;
    // The program started for render, GPU and other helper processes. When it is empty the main
    // program is started again, so main then has to reach cef_execute_process before it does any
    // work of its own.
    cef_string_t browser_subprocess_path;
    cef_string_t framework_dir_path;
    cef_string_t main_bundle_path;
    int chrome_runtime;
    // Gives the browser's UI work a thread of its own. The program then neither runs
    // cef_run_message_loop nor calls cef_do_message_loop_work, and handler calls on TID_UI no
    // longer come on the program's main thread.
    int multi_threaded_message_loop;
    // The other way to share a thread: the host calls cef_do_message_loop_work when
    // on_schedule_message_pump_work asks for it. It excludes multi_threaded_message_loop, because
    // that takes the loop away from the host.
    int external_message_pump;
    int windowless_rendering_enabled;
    // With this set, switches in the program's own arguments are ignored. Switches added by
    // on_before_command_line_processing still count, so the application object can remain the
    // single source of them.
    int command_line_args_disabled;
    // Where cookies, storage and the HTTP cache are kept. Empty keeps them in memory, so nothing
    // survives the process.
    cef_string_t cache_path;
    // The directory that holds the cache directories. When both are given, cache_path must be
    // equal to it or lie beneath it, for example /data/web with /data/web/profile; a path
    // elsewhere is not accepted as a disk cache.
    cef_string_t root_cache_path;
    cef_string_t user_data_path;
    // Keeps cookies that have no expiry date, which are otherwise dropped at the end of the
    // session. It has an effect only with a cache on disk.
    int persist_session_cookies;
    int persist_user_preferences;
    // Replaces the complete User-Agent text, so user_agent_product has no effect when this is set.
    // The product field changes just one part of the default text.
    cef_string_t user_agent;
    cef_string_t user_agent_product;
    cef_string_t locale;
    cef_string_t log_file;
    // The lowest severity that is written. It lies at offset 288, after the four strings that
    // begin at 192, and 4 bytes of padding follow it before javascript_flags.
    cef_log_severity_t log_severity;
    cef_string_t javascript_flags;
    cef_string_t resources_dir_path;
    cef_string_t locales_dir_path;
    int pack_loading_disabled;
    int remote_debugging_port;
    // The number of stack frames collected for on_uncaught_exception. At 0 that callback is not
    // made, so filling in the slot has no effect without this.
    int uncaught_exception_stack_size;
    // Shown before a page has painted. Its alpha must be fully opaque or fully transparent, and
    // transparent shows through only with windowless rendering; this is the default for the
    // browser settings' colour of the same name.
    cef_color_t background_color;
    cef_string_t accept_language_list;
    // Schemes separated by commas that may carry cookies, added to the built-in ones unless
    // cookieable_schemes_exclude_defaults is set. Setting the exclusion with an empty list leaves
    // no scheme, which turns cookies off.
    cef_string_t cookieable_schemes_list;
    int cookieable_schemes_exclude_defaults;
} cef_settings_t;
// Sums to 440 with 8-byte pointers: the five ints after the first strings end at 108 and are
// padded to 112, the log severity ends at 292 and is padded to 296, and the last int ends at 436.
// On a 32-bit build the assertion fails, because pointers and lengths shrink.
static_assert(sizeof(cef_settings_t) == CEF_SETTINGS_SIZE, "the engine's settings record");

// Settings of one browser, given when it is created and to on_before_popup for a new window. As in
// the process settings, size must be set to sizeof the record, and zero or an empty string
// elsewhere leaves the default.
typedef struct _cef_browser_settings_t {
    size_t size;
    // Upper limit of on_paint calls per second for a windowless browser, in the range 1 to 60,
    // with 30 in place of 0. It can be changed later through set_windowless_frame_rate.
    int windowless_frame_rate;
    cef_string_t standard_font_family;
    cef_string_t fixed_font_family;
    cef_string_t serif_font_family;
    cef_string_t sans_serif_font_family;
    cef_string_t cursive_font_family;
    cef_string_t fantasy_font_family;
    int default_font_size;
    int default_fixed_font_size;
    int minimum_font_size;
    int minimum_logical_font_size;
    cef_string_t default_encoding;
    // Three states rather than a flag: a zeroed field is STATE_DEFAULT (0), which leaves the
    // decision to the engine or its switches. Turning a feature off needs STATE_DISABLED (2);
    // writing 0 for off does not disable it.
    cef_state_t remote_fonts;
    cef_state_t javascript;
    cef_state_t javascript_close_windows;
    cef_state_t javascript_access_clipboard;
    cef_state_t javascript_dom_paste;
    cef_state_t image_loading;
    cef_state_t image_shrink_standalone_to_fit;
    cef_state_t text_area_resize;
    cef_state_t tab_to_links;
    cef_state_t local_storage;
    cef_state_t databases;
    cef_state_t webgl;
    // An alpha of 0 falls back to the process-wide colour. It ends at 252, and 4 bytes of padding
    // bring the string after it to 256.
    cef_color_t background_color;
    cef_string_t accept_language_list;
    cef_state_t chrome_status_bubble;
} cef_browser_settings_t;
// Guards against a slip the compiler would accept, such as a missing cef_state_t. Two swapped
// fields of the same type keep the size at 288, so the order still has to be compared with the
// engine's header.
static_assert(sizeof(cef_browser_settings_t) == CEF_BROWSER_SETTINGS_SIZE, "the engine's browser settings record");

// ---- Reference-counted structures ----

typedef struct _cef_base_ref_counted_t {
    // The size of the whole outer structure, not of this base. An engine older or newer than the
    // structure compares a slot's offset with it before use. In a cef_app_t it is 80: 40 bytes for
    // this base and five slots of 8.
    size_t size;
    // Takes one more reference. self points at the base, which is the first member of the outer
    // structure, so both have the same address and the implementation may cast it back. References
    // are taken and dropped on several threads, so the count must be atomic.
    void (*add_ref)(struct _cef_base_ref_counted_t *self);
    // Drops one reference and returns 1 when that was the last, 0 otherwise. After the call the
    // caller must not touch the object, whatever was returned, since another thread may have
    // dropped the remaining references.
    int (*release)(struct _cef_base_ref_counted_t *self);
    // Tells whether the caller holds the sole reference. A result of 0 may be out of date at once,
    // as other holders can release in the meantime.
    int (*has_one_ref)(struct _cef_base_ref_counted_t *self);
    int (*has_at_least_one_ref)(struct _cef_base_ref_counted_t *self);
} cef_base_ref_counted_t;

// Forward declarations let the structures name each other in their slots before they are defined.
// The reference rule of CEF's C interface runs through them: an object passed as an argument other
// than self carries a reference that the receiver must release, and a returned object carries one
// for the caller.
struct _cef_app_t;
struct _cef_browser_t;
struct _cef_browser_host_t;
struct _cef_frame_t;
struct _cef_client_t;
struct _cef_request_t;
struct _cef_response_t;
struct _cef_v8value_t;
struct _cef_v8context_t;
struct _cef_process_message_t;
struct _cef_request_context_t;
struct _cef_urlrequest_t;
struct _cef_urlrequest_client_t;
struct _cef_resource_handler_t;

// A keyed set of values owned by the engine. The getters report a missing key as 0 or null, so
// has_key or get_type is needed where absence matters.
typedef struct _cef_dictionary_value_t {
    cef_base_ref_counted_t base;
    // A dictionary taken out of another container depends on it, and turns invalid when the
    // container goes away or the value is replaced. Holding a reference keeps the structure alive
    // but not the data, so check this before using one that was kept.
    int (*is_valid)(struct _cef_dictionary_value_t *self);
    int (*is_owned)(struct _cef_dictionary_value_t *self);
    int (*is_read_only)(struct _cef_dictionary_value_t *self);
    int (*is_same)(struct _cef_dictionary_value_t *self, struct _cef_dictionary_value_t *that);
    int (*is_equal)(struct _cef_dictionary_value_t *self, struct _cef_dictionary_value_t *that);
    // Makes a writable, independent dictionary with its own reference. This is the way to change
    // data whose is_read_only answers 1. A non-zero exclude_empty_children leaves out empty
    // dictionaries and lists.
    struct _cef_dictionary_value_t *(*copy)(struct _cef_dictionary_value_t *self, int exclude_empty_children);
    size_t (*get_size)(struct _cef_dictionary_value_t *self);
    int (*clear)(struct _cef_dictionary_value_t *self);
    int (*has_key)(struct _cef_dictionary_value_t *self, const cef_string_t *key);
    // Appends the keys to a list that the caller allocated with cef_string_list_alloc and later
    // frees. The engine neither makes nor frees it.
    int (*get_keys)(struct _cef_dictionary_value_t *self, cef_string_list_t keys);
    int (*remove)(struct _cef_dictionary_value_t *self, const cef_string_t *key);
    cef_value_type_t (*get_type)(struct _cef_dictionary_value_t *self, const cef_string_t *key);
    struct _cef_value_t *(*get_value)(struct _cef_dictionary_value_t *self, const cef_string_t *key);
    int (*get_bool)(struct _cef_dictionary_value_t *self, const cef_string_t *key);
    int (*get_int)(struct _cef_dictionary_value_t *self, const cef_string_t *key);
    double (*get_double)(struct _cef_dictionary_value_t *self, const cef_string_t *key);
    cef_string_userfree_t (*get_string)(struct _cef_dictionary_value_t *self, const cef_string_t *key);
    struct _cef_binary_value_t *(*get_binary)(struct _cef_dictionary_value_t *self, const cef_string_t *key);
    struct _cef_dictionary_value_t *(*get_dictionary)(struct _cef_dictionary_value_t *self, const cef_string_t *key);
    struct _cef_list_value_t *(*get_list)(struct _cef_dictionary_value_t *self, const cef_string_t *key);
    // The setters replace an existing entry of the key and return 0 when nothing was stored.
    // Objects taken out of the old entry lose their data at that moment.
    int (*set_value)(struct _cef_dictionary_value_t *self, const cef_string_t *key, struct _cef_value_t *value);
    int (*set_null)(struct _cef_dictionary_value_t *self, const cef_string_t *key);
    int (*set_bool)(struct _cef_dictionary_value_t *self, const cef_string_t *key, int value);
    int (*set_int)(struct _cef_dictionary_value_t *self, const cef_string_t *key, int value);
    int (*set_double)(struct _cef_dictionary_value_t *self, const cef_string_t *key, double value);
    int (*set_string)(struct _cef_dictionary_value_t *self, const cef_string_t *key, const cef_string_t *value);
    int (*set_binary)(struct _cef_dictionary_value_t *self, const cef_string_t *key, struct _cef_binary_value_t *value);
    // Takes over the caller's reference to value, which is true of set_value, set_binary and
    // set_list too. To go on using the object afterwards, add a reference before the call.
    int (*set_dictionary)(struct _cef_dictionary_value_t *self, const cef_string_t *key,
                          struct _cef_dictionary_value_t *value);
    int (*set_list)(struct _cef_dictionary_value_t *self, const cef_string_t *key, struct _cef_list_value_t *value);
} cef_dictionary_value_t;
// Passed with on_certificate_error and describes the certificate that was refused. It comes with a
// reference that the handler must release even if it does not look at it.
typedef struct _cef_sslinfo_t {
    cef_base_ref_counted_t base;
    cef_cert_status_t (*get_cert_status)(struct _cef_sslinfo_t *self);
    struct _cef_x509certificate_t *(*get_x509certificate)(struct _cef_sslinfo_t *self);
} cef_sslinfo_t;
// One entry of the back and forward list, as returned by get_visible_navigation_entry. It is a
// snapshot with a reference of its own; is_valid tells whether it can still be read.
typedef struct _cef_navigation_entry_t {
    cef_base_ref_counted_t base;
    int (*is_valid)(struct _cef_navigation_entry_t *self);
    cef_string_userfree_t (*get_url)(struct _cef_navigation_entry_t *self);
    cef_string_userfree_t (*get_display_url)(struct _cef_navigation_entry_t *self);
    cef_string_userfree_t (*get_original_url)(struct _cef_navigation_entry_t *self);
    cef_string_userfree_t (*get_title)(struct _cef_navigation_entry_t *self);
    cef_transition_type_t (*get_transition_type)(struct _cef_navigation_entry_t *self);
    int (*has_post_data)(struct _cef_navigation_entry_t *self);
    cef_basetime_t (*get_completion_time)(struct _cef_navigation_entry_t *self);
    int (*get_http_status_code)(struct _cef_navigation_entry_t *self);
    struct _cef_sslstatus_t *(*get_sslstatus)(struct _cef_navigation_entry_t *self);
} cef_navigation_entry_t;
// Position and size a page asked for in window.open. Each number has a flag beside it, because 0
// is a possible coordinate: x counts only when xSet is non-zero.
typedef struct _cef_popup_features_t {
    int x;
    int xSet;
    int y;
    int ySet;
    int width;
    int widthSet;
    int height;
    int heightSet;
    int menuBarVisible;
    int statusBarVisible;
    int toolBarVisible;
    int scrollbarsVisible;
} cef_popup_features_t;

// Lets a handler answer later and from another place. Keep the reference, then use cont or cancel
// once and release it; dropping it without an answer does not approve the request.
typedef struct _cef_callback_t {
    cef_base_ref_counted_t base;
    void (*cont)(struct _cef_callback_t *self);
    void (*cancel)(struct _cef_callback_t *self);
} cef_callback_t;
// The late answer to a resource handler's read. bytes_read is the amount placed in data_out; 0
// ends the response and a negative error code fails it, so it must not be called merely to say
// that there is nothing yet.
typedef struct _cef_resource_read_callback_t {
    cef_base_ref_counted_t base;
    void (*cont)(struct _cef_resource_read_callback_t *self, int bytes_read);
} cef_resource_read_callback_t;
// The late answer to skip. It counts in 64 bits, as a range request can start beyond 4 GB, where
// an int would overflow.
typedef struct _cef_resource_skip_callback_t {
    cef_base_ref_counted_t base;
    void (*cont)(struct _cef_resource_skip_callback_t *self, int64_t bytes_skipped);
} cef_resource_skip_callback_t;
// Carries the login for a server or proxy that asked for one. The strings are read during cont, so
// the caller may clear them right after it, which also shortens the time a password stays in
// memory.
typedef struct _cef_auth_callback_t {
    cef_base_ref_counted_t base;
    void (*cont)(struct _cef_auth_callback_t *self, const cef_string_t *username, const cef_string_t *password);
    void (*cancel)(struct _cef_auth_callback_t *self);
} cef_auth_callback_t;
// Ends a script dialog: success 1 for OK, 0 for Cancel. The page's script stands still until this
// is called, so a dialog closed in another way must still answer.
typedef struct _cef_jsdialog_callback_t {
    cef_base_ref_counted_t base;
    void (*cont)(struct _cef_jsdialog_callback_t *self, int success, const cef_string_t *user_input);
} cef_jsdialog_callback_t;

// One piece of work for an engine thread. A poster fills in the reference counting and execute;
// the reference given to cef_post_task belongs to the engine, which releases it after the run, so
// the object's last release may happen on the target thread.
typedef struct _cef_task_t {
    cef_base_ref_counted_t base;
    void (*execute)(struct _cef_task_t *self);
} cef_task_t;

// The switches and arguments of a process, seen before they take effect: the running process's own
// in on_before_command_line_processing and a child's in on_before_child_process_launch. The object
// is meant for the length of that callback and should not be kept.
typedef struct _cef_command_line_t {
    cef_base_ref_counted_t base;
    int (*is_valid)(struct _cef_command_line_t *self);
    int (*is_read_only)(struct _cef_command_line_t *self);
    struct _cef_command_line_t *(*copy)(struct _cef_command_line_t *self);
    // Replaces the contents from an argument array whose first item is the program's name. Passing
    // only the options would turn the first option into the program.
    void (*init_from_argv)(struct _cef_command_line_t *self, int argc, const char *const *argv);
    void (*init_from_string)(struct _cef_command_line_t *self, const cef_string_t *command_line);
    void (*reset)(struct _cef_command_line_t *self);
    void (*get_argv)(struct _cef_command_line_t *self, cef_string_list_t argv);
    cef_string_userfree_t (*get_command_line_string)(struct _cef_command_line_t *self);
    cef_string_userfree_t (*get_program)(struct _cef_command_line_t *self);
    void (*set_program)(struct _cef_command_line_t *self, const cef_string_t *program);
    int (*has_switches)(struct _cef_command_line_t *self);
    int (*has_switch)(struct _cef_command_line_t *self, const cef_string_t *name);
    // A switch without a value and one that is absent look the same here, both empty. has_switch
    // tells the two apart.
    cef_string_userfree_t (*get_switch_value)(struct _cef_command_line_t *self, const cef_string_t *name);
    void (*get_switches)(struct _cef_command_line_t *self, cef_string_map_t switches);
    // The name goes without leading dashes, for example disable-gpu for --disable-gpu. The value
    // form below writes the name and the value as --name=value.
    void (*append_switch)(struct _cef_command_line_t *self, const cef_string_t *name);
    void (*append_switch_with_value)(struct _cef_command_line_t *self, const cef_string_t *name,
                                     const cef_string_t *value);
    int (*has_arguments)(struct _cef_command_line_t *self);
    void (*get_arguments)(struct _cef_command_line_t *self, cef_string_list_t arguments);
    // Arguments are the items that are not switches, and they are placed after the switches. Text
    // that begins with dashes should go through append_switch instead, so that has_switch can find
    // it.
    void (*append_argument)(struct _cef_command_line_t *self, const cef_string_t *argument);
    // Puts a command in front of the program, so that program X with the wrapper "gdb --args"
    // starts as gdb with X as its argument.
    void (*prepend_wrapper)(struct _cef_command_line_t *self, const cef_string_t *wrapper);
} cef_command_line_t;

// An array of typed values, used above all for the arguments of a process message. Both ends must
// agree on the order and the kinds, because the items carry no names.
typedef struct _cef_list_value_t {
    cef_base_ref_counted_t base;
    int (*is_valid)(struct _cef_list_value_t *self);
    int (*is_owned)(struct _cef_list_value_t *self);
    int (*is_read_only)(struct _cef_list_value_t *self);
    int (*is_same)(struct _cef_list_value_t *self, struct _cef_list_value_t *that);
    int (*is_equal)(struct _cef_list_value_t *self, struct _cef_list_value_t *that);
    struct _cef_list_value_t *(*copy)(struct _cef_list_value_t *self);
    // Lengthens the list with null items or cuts it. Setting the size first avoids repeated growth
    // when the items are then stored by index.
    int (*set_size)(struct _cef_list_value_t *self, size_t size);
    size_t (*get_size)(struct _cef_list_value_t *self);
    int (*clear)(struct _cef_list_value_t *self);
    // The items behind the removed one move down, so a loop that removes several must run from the
    // highest index to the lowest.
    int (*remove)(struct _cef_list_value_t *self, size_t index);
    cef_value_type_t (*get_type)(struct _cef_list_value_t *self, size_t index);
    struct _cef_value_t *(*get_value)(struct _cef_list_value_t *self, size_t index);
    int (*get_bool)(struct _cef_list_value_t *self, size_t index);
    int (*get_int)(struct _cef_list_value_t *self, size_t index);
    double (*get_double)(struct _cef_list_value_t *self, size_t index);
    cef_string_userfree_t (*get_string)(struct _cef_list_value_t *self, size_t index);
    struct _cef_binary_value_t *(*get_binary)(struct _cef_list_value_t *self, size_t index);
    cef_dictionary_value_t *(*get_dictionary)(struct _cef_list_value_t *self, size_t index);
    struct _cef_list_value_t *(*get_list)(struct _cef_list_value_t *self, size_t index);
    // Storing past the end extends the list, with null items in the gap: writing index 3 of an
    // empty list makes four items. A return of 0 means that nothing was stored.
    int (*set_value)(struct _cef_list_value_t *self, size_t index, struct _cef_value_t *value);
    int (*set_null)(struct _cef_list_value_t *self, size_t index);
    int (*set_bool)(struct _cef_list_value_t *self, size_t index, int value);
    int (*set_int)(struct _cef_list_value_t *self, size_t index, int value);
    int (*set_double)(struct _cef_list_value_t *self, size_t index, double value);
    int (*set_string)(struct _cef_list_value_t *self, size_t index, const cef_string_t *value);
    int (*set_binary)(struct _cef_list_value_t *self, size_t index, struct _cef_binary_value_t *value);
    int (*set_dictionary)(struct _cef_list_value_t *self, size_t index, cef_dictionary_value_t *value);
    int (*set_list)(struct _cef_list_value_t *self, size_t index, struct _cef_list_value_t *value);
} cef_list_value_t;

// A named message between the browser and a render process. The receiver selects by get_name and
// reads the arguments from the list, so the name acts as the protocol's message type.
typedef struct _cef_process_message_t {
    cef_base_ref_counted_t base;
    int (*is_valid)(struct _cef_process_message_t *self);
    int (*is_read_only)(struct _cef_process_message_t *self);
    // A received message is read-only, and sending one hands its contents over. Copy it first when
    // it is to be altered, sent twice or kept.
    struct _cef_process_message_t *(*copy)(struct _cef_process_message_t *self);
    cef_string_userfree_t (*get_name)(struct _cef_process_message_t *self);
    // Gives a list that belongs to the message and a reference to release. The list is not a copy,
    // so writing to it before sending is how arguments are added.
    cef_list_value_t *(*get_argument_list)(struct _cef_process_message_t *self);
    struct _cef_shared_memory_region_t *(*get_shared_memory_region)(struct _cef_process_message_t *self);
} cef_process_message_t;

// One part of a request body, either bytes in memory or the name of a file that is read when the
// request is sent.
typedef struct _cef_post_data_element_t {
    cef_base_ref_counted_t base;
    int (*is_read_only)(struct _cef_post_data_element_t *self);
    void (*set_to_empty)(struct _cef_post_data_element_t *self);
    void (*set_to_file)(struct _cef_post_data_element_t *self, const cef_string_t *fileName);
    // Copies size bytes, so the buffer may be freed after the call. The size comes before the
    // pointer, unlike in on_download_data, where the data comes first.
    void (*set_to_bytes)(struct _cef_post_data_element_t *self, size_t size, const void *bytes);
    cef_postdataelement_type_t (*get_type)(struct _cef_post_data_element_t *self);
    cef_string_userfree_t (*get_file)(struct _cef_post_data_element_t *self);
    size_t (*get_bytes_count)(struct _cef_post_data_element_t *self);
    // Copies at most size bytes and returns how many were copied. Size the buffer with
    // get_bytes_count first, or the rest is cut off.
    size_t (*get_bytes)(struct _cef_post_data_element_t *self, size_t size, void *bytes);
} cef_post_data_element_t;

typedef struct _cef_post_data_t {
    cef_base_ref_counted_t base;
    int (*is_read_only)(struct _cef_post_data_t *self);
    // Says that the engine left out parts of the body it could not represent. A body copied
    // element by element is then incomplete and should not be sent on as if it were whole.
    int (*has_excluded_elements)(struct _cef_post_data_t *self);
    size_t (*get_element_count)(struct _cef_post_data_t *self);
    // elementsCount goes both ways: on entry the room in the array, on return the number stored.
    // Use get_element_count to size the array. The stored pointers carry references, so release
    // them one by one after reading.
    void (*get_elements)(struct _cef_post_data_t *self, size_t *elementsCount, cef_post_data_element_t **elements);
    int (*remove_element)(struct _cef_post_data_t *self, cef_post_data_element_t *element);
    int (*add_element)(struct _cef_post_data_t *self, cef_post_data_element_t *element);
    void (*remove_elements)(struct _cef_post_data_t *self);
} cef_post_data_t;

// A request, either made with cef_request_create or handed to a handler. Those from handlers are
// writable only in some callbacks, such as on_before_resource_load, so changes belong there.
typedef struct _cef_request_t {
    cef_base_ref_counted_t base;
    int (*is_read_only)(struct _cef_request_t *self);
    cef_string_userfree_t (*get_url)(struct _cef_request_t *self);
    void (*set_url)(struct _cef_request_t *self, const cef_string_t *url);
    cef_string_userfree_t (*get_method)(struct _cef_request_t *self);
    // Setting post data can itself turn the method into POST when none was chosen. Set the method
    // explicitly if the body goes with PUT or another verb.
    void (*set_method)(struct _cef_request_t *self, const cef_string_t *method);
    void (*set_referrer)(struct _cef_request_t *self, const cef_string_t *referrer_url, cef_referrer_policy_t policy);
    cef_string_userfree_t (*get_referrer_url)(struct _cef_request_t *self);
    cef_referrer_policy_t (*get_referrer_policy)(struct _cef_request_t *self);
    // Null when the request has no body, as with an ordinary GET. Otherwise the caller gets a
    // reference to release.
    cef_post_data_t *(*get_post_data)(struct _cef_request_t *self);
    void (*set_post_data)(struct _cef_request_t *self, cef_post_data_t *postData);
    // Fills a multimap allocated by the caller. The Referer is not among the headers; it has its
    // own getter and setter because its policy goes with it.
    void (*get_header_map)(struct _cef_request_t *self, cef_string_multimap_t headerMap);
    void (*set_header_map)(struct _cef_request_t *self, cef_string_multimap_t headerMap);
    cef_string_userfree_t (*get_header_by_name)(struct _cef_request_t *self, const cef_string_t *name);
    // With overwrite 0 an existing header of that name stays as it is, with non-zero it is
    // replaced. The return type is void, so a caller who must know reads the header back.
    void (*set_header_by_name)(struct _cef_request_t *self, const cef_string_t *name, const cef_string_t *value,
                               int overwrite);
    void (*set)(struct _cef_request_t *self, const cef_string_t *url, const cef_string_t *method,
                cef_post_data_t *postData, cef_string_multimap_t headerMap);
    int (*get_flags)(struct _cef_request_t *self);
    void (*set_flags)(struct _cef_request_t *self, int flags);
    cef_string_userfree_t (*get_first_party_for_cookies)(struct _cef_request_t *self);
    void (*set_first_party_for_cookies)(struct _cef_request_t *self, const cef_string_t *url);
    cef_resource_type_t (*get_resource_type)(struct _cef_request_t *self);
    cef_transition_type_t (*get_transition_type)(struct _cef_request_t *self);
    // A number for this request that stays the same through its callbacks, so it can link a load's
    // start with its completion where pointers cannot: the structure passed may differ between
    // calls.
    uint64_t (*get_identifier)(struct _cef_request_t *self);
} cef_request_t;

// Status, headers and type of an answer. A resource handler fills one in get_response_headers,
// while elsewhere it describes what the server sent and is usually read-only.
typedef struct _cef_response_t {
    cef_base_ref_counted_t base;
    int (*is_read_only)(struct _cef_response_t *self);
    cef_errorcode_t (*get_error)(struct _cef_response_t *self);
    // Reports that the request failed as a whole. It differs from set_status, with which a page
    // that was not found is still a good response carrying 404.
    void (*set_error)(struct _cef_response_t *self, cef_errorcode_t error);
    int (*get_status)(struct _cef_response_t *self);
    void (*set_status)(struct _cef_response_t *self, int status);
    cef_string_userfree_t (*get_status_text)(struct _cef_response_t *self);
    void (*set_status_text)(struct _cef_response_t *self, const cef_string_t *statusText);
    // The bare type, such as text/html; the character set has its own accessors. A wrong or
    // missing type can make the engine offer the data as a download or show it as text.
    cef_string_userfree_t (*get_mime_type)(struct _cef_response_t *self);
    void (*set_mime_type)(struct _cef_response_t *self, const cef_string_t *mimeType);
    cef_string_userfree_t (*get_charset)(struct _cef_response_t *self);
    void (*set_charset)(struct _cef_response_t *self, const cef_string_t *charset);
    cef_string_userfree_t (*get_header_by_name)(struct _cef_response_t *self, const cef_string_t *name);
    void (*set_header_by_name)(struct _cef_response_t *self, const cef_string_t *name, const cef_string_t *value,
                               int overwrite);
    void (*get_header_map)(struct _cef_response_t *self, cef_string_multimap_t headerMap);
    void (*set_header_map)(struct _cef_response_t *self, cef_string_multimap_t headerMap);
    cef_string_userfree_t (*get_url)(struct _cef_response_t *self);
    void (*set_url)(struct _cef_response_t *self, const cef_string_t *url);
} cef_response_t;

// Supplies a response from the program instead of the network. The engine goes through it in
// order: open, get_response_headers, then skip if a range starts later, read until the end, and
// cancel if the load is given up. The calls do not come on the UI thread, so data shared with that
// thread needs a lock.
typedef struct _cef_resource_handler_t {
    cef_base_ref_counted_t base;
    // Two outputs decide the outcome: returning 1 with *handle_request set to 1 goes on at once,
    // and returning 1 with 0 waits for the callback. Returning 0 with *handle_request set to 1
    // cancels. Returning 0 with 0 falls back to process_request.
    int (*open)(struct _cef_resource_handler_t *self, cef_request_t *request, int *handle_request,
                cef_callback_t *callback);
    int (*process_request)(struct _cef_resource_handler_t *self, cef_request_t *request, cef_callback_t *callback);
    // Set *response_length to -1 when the length is not known; reading then goes on until read
    // reports the end. With a positive length the engine stops after that many bytes. Filling
    // redirectUrl sends the request elsewhere instead of reading a body.
    void (*get_response_headers)(struct _cef_resource_handler_t *self, cef_response_t *response,
                                 int64_t *response_length, cef_string_t *redirectUrl);
    // Moves forward without delivering data, for a response that begins part way in. A short skip
    // is allowed if *bytes_skipped says how far it went; the engine then asks again for the rest.
    int (*skip)(struct _cef_resource_handler_t *self, int64_t bytes_to_skip, int64_t *bytes_skipped,
                cef_resource_skip_callback_t *callback);
    // Returning 1 with *bytes_read above 0 delivers data, and 1 with 0 means that data will follow
    // through the callback, during which data_out stays usable. Returning 0 with *bytes_read at 0
    // is the normal end. Mixing up the last two either hangs the load or cuts it short.
    int (*read)(struct _cef_resource_handler_t *self, void *data_out, int bytes_to_read, int *bytes_read,
                cef_resource_read_callback_t *callback);
    // The older form of read, used when read declines with *bytes_read at -1 and a return of 0.
    // Its callback only says that data is ready, after which the engine calls again.
    int (*read_response)(struct _cef_resource_handler_t *self, void *data_out, int bytes_to_read, int *bytes_read,
                         cef_callback_t *callback);
    void (*cancel)(struct _cef_resource_handler_t *self);
} cef_resource_handler_t;

// Creates a resource handler for each request of a scheme and domain it was registered for. create
// runs on TID_IO, and browser and frame can be null for requests that come from no page. Returning
// null leaves the request to the default handling.
typedef struct _cef_scheme_handler_factory_t {
    cef_base_ref_counted_t base;
    cef_resource_handler_t *(*create)(struct _cef_scheme_handler_factory_t *self, struct _cef_browser_t *browser,
                                      struct _cef_frame_t *frame, const cef_string_t *scheme_name,
                                      cef_request_t *request);
} cef_scheme_handler_factory_t;

// A request under way that the program started itself. The engine holds the client while it runs,
// and cancel still leads to on_request_complete, so clean-up belongs there.
typedef struct _cef_urlrequest_t {
    cef_base_ref_counted_t base;
    cef_request_t *(*get_request)(struct _cef_urlrequest_t *self);
    struct _cef_urlrequest_client_t *(*get_client)(struct _cef_urlrequest_t *self);
    cef_urlrequest_status_t (*get_request_status)(struct _cef_urlrequest_t *self);
    cef_errorcode_t (*get_request_error)(struct _cef_urlrequest_t *self);
    cef_response_t *(*get_response)(struct _cef_urlrequest_t *self);
    int (*response_was_cached)(struct _cef_urlrequest_t *self);
    void (*cancel)(struct _cef_urlrequest_t *self);
} cef_urlrequest_t;

// Receives the progress and data of such a request, on the thread that created it.
// on_request_complete comes last, and afterwards nothing more is delivered.
typedef struct _cef_urlrequest_client_t {
    cef_base_ref_counted_t base;
    void (*on_request_complete)(struct _cef_urlrequest_client_t *self, cef_urlrequest_t *request);
    void (*on_upload_progress)(struct _cef_urlrequest_client_t *self, cef_urlrequest_t *request, int64_t current,
                               int64_t total);
    void (*on_download_progress)(struct _cef_urlrequest_client_t *self, cef_urlrequest_t *request, int64_t current,
                                 int64_t total);
    // Passes one piece of the body, valid during the call, so copy it to keep it. The pieces have
    // no fixed size, and UR_FLAG_NO_DOWNLOAD_DATA in the request suppresses these calls.
    void (*on_download_data)(struct _cef_urlrequest_client_t *self, cef_urlrequest_t *request, const void *data,
                             size_t data_length);
    // Return 1 to answer through the callback, at once or later, and 0 to go without a login. This
    // runs on TID_IO even if the request was started elsewhere, so it must not touch data of the
    // other thread unguarded.
    int (*get_auth_credentials)(struct _cef_urlrequest_client_t *self, int isProxy, const cef_string_t *host, int port,
                                const cef_string_t *realm, const cef_string_t *scheme, cef_auth_callback_t *callback);
} cef_urlrequest_client_t;

// Reads and writes the engine's preferences. It also forms the start of cef_request_context_t, so
// its 80 bytes are part of that structure's layout.
typedef struct _cef_preference_manager_t {
    cef_base_ref_counted_t base;
    int (*has_preference)(struct _cef_preference_manager_t *self, const cef_string_t *name);
    struct _cef_value_t *(*get_preference)(struct _cef_preference_manager_t *self, const cef_string_t *name);
    struct _cef_dictionary_value_t *(*get_all_preferences)(struct _cef_preference_manager_t *self,
                                                           int include_defaults);
    int (*can_set_preference)(struct _cef_preference_manager_t *self, const cef_string_t *name);
    // Passing a null value resets the preference to its default. On failure the return is 0 and
    // error holds a text that the caller must clear. Use it on TID_UI.
    int (*set_preference)(struct _cef_preference_manager_t *self, const cef_string_t *name, struct _cef_value_t *value,
                          cef_string_t *error);
} cef_preference_manager_t;

typedef struct _cef_request_context_t {
    // Another base than the neighbours have: a preference manager, itself based on the
    // reference-counted record. The counting slots are therefore at base.base, and is_same starts
    // at offset 80 instead of 40.
    struct _cef_preference_manager_t base;
    int (*is_same)(struct _cef_request_context_t *self, struct _cef_request_context_t *other);
    // True when the two contexts use the same storage, although they may be different objects with
    // different handlers. is_same asks the narrower question.
    int (*is_sharing_with)(struct _cef_request_context_t *self, struct _cef_request_context_t *other);
    int (*is_global)(struct _cef_request_context_t *self);
    struct _cef_request_context_handler_t *(*get_handler)(struct _cef_request_context_t *self);
    cef_string_userfree_t (*get_cache_path)(struct _cef_request_context_t *self);
    struct _cef_cookie_manager_t *(*get_cookie_manager)(struct _cef_request_context_t *self,
                                                        struct _cef_completion_callback_t *callback);
    // Like cef_register_scheme_handler_factory but limited to this context. An empty domain stands
    // for the whole scheme where the scheme has domains, and registering again for the same pair
    // replaces the former factory.
    int (*register_scheme_handler_factory)(struct _cef_request_context_t *self, const cef_string_t *scheme_name,
                                           const cef_string_t *domain_name, cef_scheme_handler_factory_t *factory);
    int (*clear_scheme_handler_factories)(struct _cef_request_context_t *self);
    void (*clear_certificate_exceptions)(struct _cef_request_context_t *self,
                                         struct _cef_completion_callback_t *callback);
    void (*clear_http_auth_credentials)(struct _cef_request_context_t *self,
                                        struct _cef_completion_callback_t *callback);
    // Cuts open connections, which also makes requests still running on them fail. It is meant for
    // a change such as a new proxy, after which old connections should not be used again.
    void (*close_all_connections)(struct _cef_request_context_t *self, struct _cef_completion_callback_t *callback);
    void (*resolve_host)(struct _cef_request_context_t *self, const cef_string_t *origin,
                         struct _cef_resolve_callback_t *callback);
    void (*load_extension)(struct _cef_request_context_t *self, const cef_string_t *root_directory,
                           cef_dictionary_value_t *manifest, struct _cef_extension_handler_t *handler);
    int (*did_load_extension)(struct _cef_request_context_t *self, const cef_string_t *extension_id);
    int (*has_extension)(struct _cef_request_context_t *self, const cef_string_t *extension_id);
    int (*get_extensions)(struct _cef_request_context_t *self, cef_string_list_t extension_ids);
    struct _cef_extension_t *(*get_extension)(struct _cef_request_context_t *self, const cef_string_t *extension_id);
    struct _cef_media_router_t *(*get_media_router)(struct _cef_request_context_t *self,
                                                    struct _cef_completion_callback_t *callback);
} cef_request_context_t;

// ---- Script values (render process) ----

typedef struct _cef_v8exception_t {
    // Details of a script error, returned by eval or get_exception. The line number counts lines
    // of the script from 1, while positions and columns count characters.
    cef_base_ref_counted_t base;
    cef_string_userfree_t (*get_message)(struct _cef_v8exception_t *self);
    cef_string_userfree_t (*get_source_line)(struct _cef_v8exception_t *self);
    cef_string_userfree_t (*get_script_resource_name)(struct _cef_v8exception_t *self);
    int (*get_line_number)(struct _cef_v8exception_t *self);
    int (*get_start_position)(struct _cef_v8exception_t *self);
    int (*get_end_position)(struct _cef_v8exception_t *self);
    int (*get_start_column)(struct _cef_v8exception_t *self);
    int (*get_end_column)(struct _cef_v8exception_t *self);
} cef_v8exception_t;

// A script value in a render process. It belongs to the context it was made in and to that
// process's main thread, so it cannot be handed to another thread or process; to cross over, its
// content has to be copied into a process message.
typedef struct _cef_v8value_t {
    cef_base_ref_counted_t base;
    int (*is_valid)(struct _cef_v8value_t *self);
    int (*is_undefined)(struct _cef_v8value_t *self);
    int (*is_null)(struct _cef_v8value_t *self);
    int (*is_bool)(struct _cef_v8value_t *self);
    // The number tests overlap: 5 answers yes to is_int, is_uint and is_double, while 2.5 does so
    // only to is_double. Test for int first when whole numbers are to stay whole, and note that -1
    // is no uint.
    int (*is_int)(struct _cef_v8value_t *self);
    int (*is_uint)(struct _cef_v8value_t *self);
    int (*is_double)(struct _cef_v8value_t *self);
    int (*is_date)(struct _cef_v8value_t *self);
    int (*is_string)(struct _cef_v8value_t *self);
    int (*is_object)(struct _cef_v8value_t *self);
    // An array is an object too, so is_object answers 1 for it as well. Code that walks values
    // must test is_array, and likewise is_function, before is_object.
    int (*is_array)(struct _cef_v8value_t *self);
    int (*is_array_buffer)(struct _cef_v8value_t *self);
    int (*is_function)(struct _cef_v8value_t *self);
    int (*is_promise)(struct _cef_v8value_t *self);
    int (*is_same)(struct _cef_v8value_t *self, struct _cef_v8value_t *that);
    int (*get_bool_value)(struct _cef_v8value_t *self);
    int32_t (*get_int_value)(struct _cef_v8value_t *self);
    uint32_t (*get_uint_value)(struct _cef_v8value_t *self);
    double (*get_double_value)(struct _cef_v8value_t *self);
    cef_basetime_t (*get_date_value)(struct _cef_v8value_t *self);
    // Has to be freed by the caller. An empty script string gives a null result, so a null pointer
    // does not prove that the value was no string; ask is_string.
    cef_string_userfree_t (*get_string_value)(struct _cef_v8value_t *self);
    int (*is_user_created)(struct _cef_v8value_t *self);
    // A failed access or call leaves its exception on this value. Unless set_rethrow_exceptions
    // was turned on it is not passed to the page's script, so the caller has to look here and use
    // clear_exception before going on.
    int (*has_exception)(struct _cef_v8value_t *self);
    cef_v8exception_t *(*get_exception)(struct _cef_v8value_t *self);
    int (*clear_exception)(struct _cef_v8value_t *self);
    int (*will_rethrow_exceptions)(struct _cef_v8value_t *self);
    int (*set_rethrow_exceptions)(struct _cef_v8value_t *self, int rethrow);
    int (*has_value_bykey)(struct _cef_v8value_t *self, const cef_string_t *key);
    int (*has_value_byindex)(struct _cef_v8value_t *self, int index);
    int (*delete_value_bykey)(struct _cef_v8value_t *self, const cef_string_t *key);
    int (*delete_value_byindex)(struct _cef_v8value_t *self, int index);
    // Returns null when the access fails, as when a getter throws; a property that does not exist
    // gives an undefined value instead. Both need a test, the first on the pointer and the second
    // with is_undefined.
    struct _cef_v8value_t *(*get_value_bykey)(struct _cef_v8value_t *self, const cef_string_t *key);
    struct _cef_v8value_t *(*get_value_byindex)(struct _cef_v8value_t *self, int index);
    // Takes over the reference to value, so a freshly created value needs no release afterwards.
    // Creating and storing objects needs an entered context.
    int (*set_value_bykey)(struct _cef_v8value_t *self, const cef_string_t *key, struct _cef_v8value_t *value,
                           cef_v8_propertyattribute_t attribute);
    int (*set_value_byindex)(struct _cef_v8value_t *self, int index, struct _cef_v8value_t *value);
    int (*set_value_byaccessor)(struct _cef_v8value_t *self, const cef_string_t *key, cef_v8_accesscontrol_t settings,
                                cef_v8_propertyattribute_t attribute);
    int (*get_keys)(struct _cef_v8value_t *self, cef_string_list_t keys);
    // Attaches an object of the program's own to a script object that the program created. The
    // script object then holds the reference, which is dropped when the garbage collector removes
    // it, at no fixed time.
    int (*set_user_data)(struct _cef_v8value_t *self, cef_base_ref_counted_t *user_data);
    cef_base_ref_counted_t *(*get_user_data)(struct _cef_v8value_t *self);
    int (*get_externally_allocated_memory)(struct _cef_v8value_t *self);
    int (*adjust_externally_allocated_memory)(struct _cef_v8value_t *self, int change_in_bytes);
    int (*get_array_length)(struct _cef_v8value_t *self);
    struct _cef_v8array_buffer_release_callback_t *(*get_array_buffer_release_callback)(struct _cef_v8value_t *self);
    int (*neuter_array_buffer)(struct _cef_v8value_t *self);
    cef_string_userfree_t (*get_function_name)(struct _cef_v8value_t *self);
    struct _cef_v8handler_t *(*get_function_handler)(struct _cef_v8value_t *self);
    // Calls the function in the context that is entered. A null object makes the global object the
    // receiver, and null is returned if the call throws. References to the arguments pass to the
    // engine, so they are not released here afterwards.
    struct _cef_v8value_t *(*execute_function)(struct _cef_v8value_t *self, struct _cef_v8value_t *object,
                                               size_t argumentsCount, struct _cef_v8value_t *const *arguments);
    // The same call after entering the given context, which is the form for a callback stored
    // earlier. Keep the context with the function and check its is_valid first, because the page
    // may have been replaced.
    struct _cef_v8value_t *(*execute_function_with_context)(struct _cef_v8value_t *self,
                                                            struct _cef_v8context_t *context,
                                                            struct _cef_v8value_t *object, size_t argumentsCount,
                                                            struct _cef_v8value_t *const *arguments);
    int (*resolve_promise)(struct _cef_v8value_t *self, struct _cef_v8value_t *arg);
    int (*reject_promise)(struct _cef_v8value_t *self, const cef_string_t *errorMsg);
} cef_v8value_t;

// One page script environment. It ends with its document, reported by on_context_released, and
// values or functions kept from it must be dropped at that point or they hold the old page in
// memory.
typedef struct _cef_v8context_t {
    cef_base_ref_counted_t base;
    struct _cef_task_runner_t *(*get_task_runner)(struct _cef_v8context_t *self);
    // Answers 0 once the frame has moved on, even though the reference held is still good.
    int (*is_valid)(struct _cef_v8context_t *self);
    struct _cef_browser_t *(*get_browser)(struct _cef_v8context_t *self);
    struct _cef_frame_t *(*get_frame)(struct _cef_v8context_t *self);
    cef_v8value_t *(*get_global)(struct _cef_v8context_t *self);
    // Makes the context current so that objects can be created and changed. A successful enter
    // needs one exit, also on the error paths, or later code runs in the wrong page.
    int (*enter)(struct _cef_v8context_t *self);
    int (*exit)(struct _cef_v8context_t *self);
    int (*is_same)(struct _cef_v8context_t *self, struct _cef_v8context_t *that);
    // Runs code and returns 1 on success with the result in *retval; otherwise it returns 0 with
    // *exception set. Start both pointers at null and release whichever was set. start_line is
    // only the number used for the first line in error messages.
    int (*eval)(struct _cef_v8context_t *self, const cef_string_t *code, const cef_string_t *script_url, int start_line,
                cef_v8value_t **retval, cef_v8exception_t **exception);
} cef_v8context_t;

// A native function that script can call. One handler may serve several functions, told apart by
// name.
typedef struct _cef_v8handler_t {
    cef_base_ref_counted_t base;
    // Return 1 when the call was handled, with the result in *retval, or with exception set to
    // make the script throw. Return 0 for an unknown name. object and each item of arguments come
    // with a reference to release, also when the function returns early.
    int (*execute)(struct _cef_v8handler_t *self, const cef_string_t *name, cef_v8value_t *object,
                   size_t argumentsCount, cef_v8value_t *const *arguments, cef_v8value_t **retval,
                   cef_string_t *exception);
} cef_v8handler_t;

// ---- Browsers and frames ----

typedef struct _cef_frame_t {
    // One frame of a page. The structure can be used from both the browser and the render process,
    // though some slots work in just one of them. A reference may outlast the frame, so is_valid
    // is asked before using a stored one.
    cef_base_ref_counted_t base;
    int (*is_valid)(struct _cef_frame_t *self);
    void (*undo)(struct _cef_frame_t *self);
    void (*redo)(struct _cef_frame_t *self);
    void (*cut)(struct _cef_frame_t *self);
    void (*copy)(struct _cef_frame_t *self);
    void (*paste)(struct _cef_frame_t *self);
    // The word delete is reserved in C++ and cannot name a member, hence the short form. The
    // slot's place in the order is what the engine goes by.
    void (*del)(struct _cef_frame_t *self);
    void (*select_all)(struct _cef_frame_t *self);
    void (*view_source)(struct _cef_frame_t *self);
    // The text comes later through the visitor rather than as a result, because it has to be
    // fetched from the render process. get_text works in the same way.
    void (*get_source)(struct _cef_frame_t *self, struct _cef_string_visitor_t *visitor);
    void (*get_text)(struct _cef_frame_t *self, struct _cef_string_visitor_t *visitor);
    void (*load_request)(struct _cef_frame_t *self, cef_request_t *request);
    void (*load_url)(struct _cef_frame_t *self, const cef_string_t *url);
    // Starts the script and returns without a result or an error. From the browser process an
    // answer has to come back as a process message; in the render process eval on the frame's
    // context gives one directly.
    void (*execute_java_script)(struct _cef_frame_t *self, const cef_string_t *code, const cef_string_t *script_url,
                                int start_line);
    int (*is_main)(struct _cef_frame_t *self);
    int (*is_focused)(struct _cef_frame_t *self);
    cef_string_userfree_t (*get_name)(struct _cef_frame_t *self);
    // Stays with the frame and can be sent in messages, where a pointer means nothing to the other
    // process; get_frame_byident turns it back into a frame. It is negative while the frame does
    // not exist yet.
    int64_t (*get_identifier)(struct _cef_frame_t *self);
    struct _cef_frame_t *(*get_parent)(struct _cef_frame_t *self);
    cef_string_userfree_t (*get_url)(struct _cef_frame_t *self);
    struct _cef_browser_t *(*get_browser)(struct _cef_frame_t *self);
    // Works in the render process, on its main thread. The browser process has no script contexts
    // and gets null.
    cef_v8context_t *(*get_v8context)(struct _cef_frame_t *self);
    void (*visit_dom)(struct _cef_frame_t *self, struct _cef_domvisitor_t *visitor);
    // Starts a request that shares the frame's cookies and passes through the client's handlers,
    // unlike one made by cef_urlrequest_create.
    cef_urlrequest_t *(*create_urlrequest)(struct _cef_frame_t *self, cef_request_t *request,
                                           cef_urlrequest_client_t *client);
    // Hands over the message and its contents; the message is no longer valid afterwards, so copy
    // it beforehand to send it twice. Nothing reports the delivery: if the frame goes away or its
    // process dies, the message is lost without a return value.
    void (*send_process_message)(struct _cef_frame_t *self, cef_process_id_t target_process,
                                 cef_process_message_t *message);
} cef_frame_t;

// One browser with its frames. It exists in both processes, but get_host gives null in the render
// process, since the host belongs to the browser process.
typedef struct _cef_browser_t {
    cef_base_ref_counted_t base;
    int (*is_valid)(struct _cef_browser_t *self);
    struct _cef_browser_host_t *(*get_host)(struct _cef_browser_t *self);
    int (*can_go_back)(struct _cef_browser_t *self);
    void (*go_back)(struct _cef_browser_t *self);
    int (*can_go_forward)(struct _cef_browser_t *self);
    void (*go_forward)(struct _cef_browser_t *self);
    int (*is_loading)(struct _cef_browser_t *self);
    void (*reload)(struct _cef_browser_t *self);
    void (*reload_ignore_cache)(struct _cef_browser_t *self);
    void (*stop_load)(struct _cef_browser_t *self);
    // A number that is the same in both processes, which makes it the key for tables of browsers.
    // Pointers can differ for one browser, so compare with is_same or with this number.
    int (*get_identifier)(struct _cef_browser_t *self);
    int (*is_same)(struct _cef_browser_t *self, struct _cef_browser_t *that);
    int (*is_popup)(struct _cef_browser_t *self);
    int (*has_document)(struct _cef_browser_t *self);
    // The main frame may be null, in the render process when it lives elsewhere and in the browser
    // process after closing. A navigation to another site can also replace it, so fetch it again
    // instead of storing it.
    cef_frame_t *(*get_main_frame)(struct _cef_browser_t *self);
    cef_frame_t *(*get_focused_frame)(struct _cef_browser_t *self);
    cef_frame_t *(*get_frame_byident)(struct _cef_browser_t *self, int64_t identifier);
    cef_frame_t *(*get_frame)(struct _cef_browser_t *self, const cef_string_t *name);
    size_t (*get_frame_count)(struct _cef_browser_t *self);
    // identifiersCount is the array's room on entry and the number written on return. Ask
    // get_frame_count for the room; frames may come and go in between, so go by the returned
    // number.
    void (*get_frame_identifiers)(struct _cef_browser_t *self, size_t *identifiersCount, int64_t *identifiers);
    void (*get_frame_names)(struct _cef_browser_t *self, cef_string_list_t names);
} cef_browser_t;

// The controls of a browser in the browser process: window, input, zoom, tools and windowless
// painting. A host hands input in through the send calls and gets the picture back through
// cef_render_handler_t, with was_resized and invalidate as the requests that lead to on_paint.
typedef struct _cef_browser_host_t {
    cef_base_ref_counted_t base;
    cef_browser_t *(*get_browser)(struct _cef_browser_host_t *self);
    // Starts closing and returns before it is done; on_before_close marks the end. With
    // force_close 0 the page's beforeunload script may ask the user and stop the closing, with 1
    // it may not.
    void (*close_browser)(struct _cef_browser_host_t *self, int force_close);
    // For a window's close button: 0 means that closing has only begun and the window must stay, 1
    // that it may now be destroyed. It can therefore be called several times for one browser.
    int (*try_close_browser)(struct _cef_browser_host_t *self);
    void (*set_focus)(struct _cef_browser_host_t *self, int focus);
    cef_window_handle_t (*get_window_handle)(struct _cef_browser_host_t *self);
    cef_window_handle_t (*get_opener_window_handle)(struct _cef_browser_host_t *self);
    int (*has_view)(struct _cef_browser_host_t *self);
    struct _cef_client_t *(*get_client)(struct _cef_browser_host_t *self);
    cef_request_context_t *(*get_request_context)(struct _cef_browser_host_t *self);
    // A logarithmic scale with base 1.2 and 0 for 100 percent: level 1 is 120 percent, 2 is 144
    // and -1 about 83. For a factor f the level is log(f) / log(1.2).
    double (*get_zoom_level)(struct _cef_browser_host_t *self);
    void (*set_zoom_level)(struct _cef_browser_host_t *self, double zoomLevel);
    void (*run_file_dialog)(struct _cef_browser_host_t *self, cef_file_dialog_mode_t mode, const cef_string_t *title,
                            const cef_string_t *default_file_path, cef_string_list_t accept_filters,
                            struct _cef_run_file_dialog_callback_t *callback);
    void (*start_download)(struct _cef_browser_host_t *self, const cef_string_t *url);
    void (*download_image)(struct _cef_browser_host_t *self, const cef_string_t *image_url, int is_favicon,
                           uint32_t max_image_size, int bypass_cache, struct _cef_download_image_callback_t *callback);
    void (*print)(struct _cef_browser_host_t *self);
    void (*print_to_pdf)(struct _cef_browser_host_t *self, const cef_string_t *path,
                         const struct _cef_pdf_print_settings_t *settings, struct _cef_pdf_print_callback_t *callback);
    // findNext is 0 for a new search and non-zero to step to another match of the same text.
    // Results arrive at the client's find handler, and stop_finding ends the search and removes
    // the highlights.
    void (*find)(struct _cef_browser_host_t *self, const cef_string_t *searchText, int forward, int matchCase,
                 int findNext);
    void (*stop_finding)(struct _cef_browser_host_t *self, int clearSelection);
    // windowInfo, client and settings describe the tools window, not this browser. If the tools
    // are already open they are brought forward and these arguments have no effect.
    void (*show_dev_tools)(struct _cef_browser_host_t *self, const cef_window_info_t *windowInfo,
                           struct _cef_client_t *client, const cef_browser_settings_t *settings,
                           const cef_point_t *inspect_element_at);
    void (*close_dev_tools)(struct _cef_browser_host_t *self);
    int (*has_dev_tools)(struct _cef_browser_host_t *self);
    int (*send_dev_tools_message)(struct _cef_browser_host_t *self, const void *message, size_t message_size);
    int (*execute_dev_tools_method)(struct _cef_browser_host_t *self, int message_id, const cef_string_t *method,
                                    cef_dictionary_value_t *params);
    struct _cef_registration_t *(*add_dev_tools_message_observer)(struct _cef_browser_host_t *self,
                                                                  struct _cef_dev_tools_message_observer_t *observer);
    void (*get_navigation_entries)(struct _cef_browser_host_t *self, struct _cef_navigation_entry_visitor_t *visitor,
                                   int current_only);
    void (*replace_misspelling)(struct _cef_browser_host_t *self, const cef_string_t *word);
    void (*add_word_to_dictionary)(struct _cef_browser_host_t *self, const cef_string_t *word);
    int (*is_window_rendering_disabled)(struct _cef_browser_host_t *self);
    // Tells a windowless browser that its size changed but not to what: the engine then asks
    // get_view_rect and paints again. Update the stored size before this call, or the old size is
    // read back.
    void (*was_resized)(struct _cef_browser_host_t *self);
    // A hidden browser stops painting, so no on_paint calls are to be expected until it is called
    // again with 0.
    void (*was_hidden)(struct _cef_browser_host_t *self, int hidden);
    void (*notify_screen_info_changed)(struct _cef_browser_host_t *self);
    // Asks for a new picture of the page or the popup although nothing changed, for instance when
    // the host has lost its copy. The painting follows later through on_paint.
    void (*invalidate)(struct _cef_browser_host_t *self, cef_paint_element_type_t type);
    void (*send_external_begin_frame)(struct _cef_browser_host_t *self);
    void (*send_key_event)(struct _cef_browser_host_t *self, const cef_key_event_t *event);
    // One call covers either the press or the release, chosen by mouseUp, so a click takes two
    // calls. A double click is sent with clickCount 2 on its second pair; the engine does not work
    // that out from the times.
    void (*send_mouse_click_event)(struct _cef_browser_host_t *self, const cef_mouse_event_t *event,
                                   cef_mouse_button_type_t type, int mouseUp, int clickCount);
    // mouseLeave tells the page that the pointer has left, which ends hover effects. Without that
    // call the last element stays highlighted.
    void (*send_mouse_move_event)(struct _cef_browser_host_t *self, const cef_mouse_event_t *event, int mouseLeave);
    void (*send_mouse_wheel_event)(struct _cef_browser_host_t *self, const cef_mouse_event_t *event, int deltaX,
                                   int deltaY);
    void (*send_touch_event)(struct _cef_browser_host_t *self, const struct _cef_touch_event_t *event);
    // For a drag that the window system has broken off: the button's release will not come, so the
    // page is told to end its capture.
    void (*send_capture_lost_event)(struct _cef_browser_host_t *self);
    void (*notify_move_or_resize_started)(struct _cef_browser_host_t *self);
    int (*get_windowless_frame_rate)(struct _cef_browser_host_t *self);
    void (*set_windowless_frame_rate)(struct _cef_browser_host_t *self, int frame_rate);
    // Shows text that is still being composed by an input method. It is replaced by the next call,
    // made final by ime_commit_text, or removed by ime_cancel_composition.
    void (*ime_set_composition)(struct _cef_browser_host_t *self, const cef_string_t *text, size_t underlinesCount,
                                struct _cef_composition_underline_t const *underlines,
                                const struct _cef_range_t *replacement_range,
                                const struct _cef_range_t *selection_range);
    void (*ime_commit_text)(struct _cef_browser_host_t *self, const cef_string_t *text,
                            const struct _cef_range_t *replacement_range, int relative_cursor_pos);
    void (*ime_finish_composing_text)(struct _cef_browser_host_t *self, int keep_selection);
    void (*ime_cancel_composition)(struct _cef_browser_host_t *self);
    // Drops into a windowless page follow the order enter, over repeatedly, then either leave or
    // drop. Skipping enter leaves the engine without the data that the later calls refer to.
    void (*drag_target_drag_enter)(struct _cef_browser_host_t *self, struct _cef_drag_data_t *drag_data,
                                   const cef_mouse_event_t *event, cef_drag_operations_mask_t allowed_ops);
    void (*drag_target_drag_over)(struct _cef_browser_host_t *self, const cef_mouse_event_t *event,
                                  cef_drag_operations_mask_t allowed_ops);
    void (*drag_target_drag_leave)(struct _cef_browser_host_t *self);
    void (*drag_target_drop)(struct _cef_browser_host_t *self, const cef_mouse_event_t *event);
    // Closes a drag that began in this page, at the place and with the operation that came out of
    // it. drag_source_system_drag_ended follows it, and until both were called the page goes on
    // treating the drag as active.
    void (*drag_source_ended_at)(struct _cef_browser_host_t *self, int x, int y, cef_drag_operations_mask_t op);
    void (*drag_source_system_drag_ended)(struct _cef_browser_host_t *self);
    cef_navigation_entry_t *(*get_visible_navigation_entry)(struct _cef_browser_host_t *self);
    void (*set_accessibility_state)(struct _cef_browser_host_t *self, cef_state_t accessibility_state);
    // Lets the page's content decide the size between the two limits. The wanted size comes to
    // on_auto_resize; with enabled 0 the limits do not matter.
    void (*set_auto_resize_enabled)(struct _cef_browser_host_t *self, int enabled, const cef_size_t *min_size,
                                    const cef_size_t *max_size);
    struct _cef_extension_t *(*get_extension)(struct _cef_browser_host_t *self);
    int (*is_background_host)(struct _cef_browser_host_t *self);
    void (*set_audio_muted)(struct _cef_browser_host_t *self, int mute);
    int (*is_audio_muted)(struct _cef_browser_host_t *self);
} cef_browser_host_t;

// ---- Handlers a client offers ----

typedef struct _cef_menu_model_t {
    // A menu that belongs to the engine and lives for the callback that passes it. Most settings
    // exist in pairs, one finding the item by command id and the _at form by position; ids stay
    // with their items, while positions shift on insertion and removal.
    cef_base_ref_counted_t base;
    int (*is_sub_menu)(struct _cef_menu_model_t *self);
    int (*clear)(struct _cef_menu_model_t *self);
    size_t (*get_count)(struct _cef_menu_model_t *self);
    int (*add_separator)(struct _cef_menu_model_t *self);
    // The id comes back in on_context_menu_command. Own commands should use the range CEF reserves
    // for users, 26500 to 28500, so that they are not taken for the engine's built-in ones.
    int (*add_item)(struct _cef_menu_model_t *self, int command_id, const cef_string_t *label);
    int (*add_check_item)(struct _cef_menu_model_t *self, int command_id, const cef_string_t *label);
    // Items with the same group_id exclude one another: checking one unchecks the rest of the
    // group.
    int (*add_radio_item)(struct _cef_menu_model_t *self, int command_id, const cef_string_t *label, int group_id);
    struct _cef_menu_model_t *(*add_sub_menu)(struct _cef_menu_model_t *self, int command_id,
                                              const cef_string_t *label);
    int (*insert_separator_at)(struct _cef_menu_model_t *self, size_t index);
    int (*insert_item_at)(struct _cef_menu_model_t *self, size_t index, int command_id, const cef_string_t *label);
    int (*insert_check_item_at)(struct _cef_menu_model_t *self, size_t index, int command_id,
                                const cef_string_t *label);
    int (*insert_radio_item_at)(struct _cef_menu_model_t *self, size_t index, int command_id, const cef_string_t *label,
                                int group_id);
    struct _cef_menu_model_t *(*insert_sub_menu_at)(struct _cef_menu_model_t *self, size_t index, int command_id,
                                                    const cef_string_t *label);
    int (*remove)(struct _cef_menu_model_t *self, int command_id);
    int (*remove_at)(struct _cef_menu_model_t *self, size_t index);
    // Returns -1 when the id is not in the menu. The _at slots take a size_t, where -1 becomes a
    // huge number, so test before passing the result on.
    int (*get_index_of)(struct _cef_menu_model_t *self, int command_id);
    int (*get_command_id_at)(struct _cef_menu_model_t *self, size_t index);
    int (*set_command_id_at)(struct _cef_menu_model_t *self, size_t index, int command_id);
    cef_string_userfree_t (*get_label)(struct _cef_menu_model_t *self, int command_id);
    cef_string_userfree_t (*get_label_at)(struct _cef_menu_model_t *self, size_t index);
    int (*set_label)(struct _cef_menu_model_t *self, int command_id, const cef_string_t *label);
    int (*set_label_at)(struct _cef_menu_model_t *self, size_t index, const cef_string_t *label);
    cef_menu_item_type_t (*get_type)(struct _cef_menu_model_t *self, int command_id);
    cef_menu_item_type_t (*get_type_at)(struct _cef_menu_model_t *self, size_t index);
    int (*get_group_id)(struct _cef_menu_model_t *self, int command_id);
    int (*get_group_id_at)(struct _cef_menu_model_t *self, size_t index);
    int (*set_group_id)(struct _cef_menu_model_t *self, int command_id, int group_id);
    int (*set_group_id_at)(struct _cef_menu_model_t *self, size_t index, int group_id);
    struct _cef_menu_model_t *(*get_sub_menu)(struct _cef_menu_model_t *self, int command_id);
    struct _cef_menu_model_t *(*get_sub_menu_at)(struct _cef_menu_model_t *self, size_t index);
    int (*is_visible)(struct _cef_menu_model_t *self, int command_id);
    int (*is_visible_at)(struct _cef_menu_model_t *self, size_t index);
    int (*set_visible)(struct _cef_menu_model_t *self, int command_id, int visible);
    int (*set_visible_at)(struct _cef_menu_model_t *self, size_t index, int visible);
    int (*is_enabled)(struct _cef_menu_model_t *self, int command_id);
    int (*is_enabled_at)(struct _cef_menu_model_t *self, size_t index);
    int (*set_enabled)(struct _cef_menu_model_t *self, int command_id, int enabled);
    int (*set_enabled_at)(struct _cef_menu_model_t *self, size_t index, int enabled);
    int (*is_checked)(struct _cef_menu_model_t *self, int command_id);
    int (*is_checked_at)(struct _cef_menu_model_t *self, size_t index);
    int (*set_checked)(struct _cef_menu_model_t *self, int command_id, int checked);
    int (*set_checked_at)(struct _cef_menu_model_t *self, size_t index, int checked);
    int (*has_accelerator)(struct _cef_menu_model_t *self, int command_id);
    int (*has_accelerator_at)(struct _cef_menu_model_t *self, size_t index);
    // key_code is a Windows virtual key code, and the three int arguments after it are flags. This
    // states the shortcut for the item; the menu's display decides how it is shown.
    int (*set_accelerator)(struct _cef_menu_model_t *self, int command_id, int key_code, int shift_pressed,
                           int ctrl_pressed, int alt_pressed);
    int (*set_accelerator_at)(struct _cef_menu_model_t *self, size_t index, int key_code, int shift_pressed,
                              int ctrl_pressed, int alt_pressed);
    int (*remove_accelerator)(struct _cef_menu_model_t *self, int command_id);
    int (*remove_accelerator_at)(struct _cef_menu_model_t *self, size_t index);
    int (*get_accelerator)(struct _cef_menu_model_t *self, int command_id, int *key_code, int *shift_pressed,
                           int *ctrl_pressed, int *alt_pressed);
    int (*get_accelerator_at)(struct _cef_menu_model_t *self, size_t index, int *key_code, int *shift_pressed,
                              int *ctrl_pressed, int *alt_pressed);
    int (*set_color)(struct _cef_menu_model_t *self, int command_id, cef_menu_color_type_t color_type,
                     cef_color_t color);
    // The colour and font slots take an int index, where the other _at slots take size_t, because
    // -1 has a meaning here: it sets the default for items without a colour of their own.
    int (*set_color_at)(struct _cef_menu_model_t *self, int index, cef_menu_color_type_t color_type, cef_color_t color);
    int (*get_color)(struct _cef_menu_model_t *self, int command_id, cef_menu_color_type_t color_type,
                     cef_color_t *color);
    int (*get_color_at)(struct _cef_menu_model_t *self, int index, cef_menu_color_type_t color_type,
                        cef_color_t *color);
    int (*set_font_list)(struct _cef_menu_model_t *self, int command_id, const cef_string_t *font_list);
    int (*set_font_list_at)(struct _cef_menu_model_t *self, int index, const cef_string_t *font_list);
} cef_menu_model_t;
// What lay under the pointer when the menu was asked for. It can be read during the callback; keep
// copies of the strings, not the object, for work done after it.
typedef struct _cef_context_menu_params_t {
    cef_base_ref_counted_t base;
    int (*get_xcoord)(struct _cef_context_menu_params_t *self);
    int (*get_ycoord)(struct _cef_context_menu_params_t *self);
    cef_context_menu_type_flags_t (*get_type_flags)(struct _cef_context_menu_params_t *self);
    cef_string_userfree_t (*get_link_url)(struct _cef_context_menu_params_t *self);
    // The link as written in the page, without the checks applied to get_link_url. It suits
    // copying as text; for opening, use the filtered one.
    cef_string_userfree_t (*get_unfiltered_link_url)(struct _cef_context_menu_params_t *self);
    cef_string_userfree_t (*get_source_url)(struct _cef_context_menu_params_t *self);
    int (*has_image_contents)(struct _cef_context_menu_params_t *self);
    cef_string_userfree_t (*get_title_text)(struct _cef_context_menu_params_t *self);
    cef_string_userfree_t (*get_page_url)(struct _cef_context_menu_params_t *self);
    cef_string_userfree_t (*get_frame_url)(struct _cef_context_menu_params_t *self);
    cef_string_userfree_t (*get_frame_charset)(struct _cef_context_menu_params_t *self);
    cef_context_menu_media_type_t (*get_media_type)(struct _cef_context_menu_params_t *self);
    cef_context_menu_media_state_flags_t (*get_media_state_flags)(struct _cef_context_menu_params_t *self);
    cef_string_userfree_t (*get_selection_text)(struct _cef_context_menu_params_t *self);
    cef_string_userfree_t (*get_misspelled_word)(struct _cef_context_menu_params_t *self);
    int (*get_dictionary_suggestions)(struct _cef_context_menu_params_t *self, cef_string_list_t suggestions);
    int (*is_editable)(struct _cef_context_menu_params_t *self);
    int (*is_spell_check_enabled)(struct _cef_context_menu_params_t *self);
    cef_context_menu_edit_state_flags_t (*get_edit_state_flags)(struct _cef_context_menu_params_t *self);
    int (*is_custom_menu)(struct _cef_context_menu_params_t *self);
} cef_context_menu_params_t;
// The answer for a menu that the host shows itself. cont gives the chosen command and cancel says
// that nothing was picked; one of them must be called or the page keeps waiting for its menu.
typedef struct _cef_run_context_menu_callback_t {
    cef_base_ref_counted_t base;
    void (*cont)(struct _cef_run_context_menu_callback_t *self, int command_id, cef_event_flags_t event_flags);
    void (*cancel)(struct _cef_run_context_menu_callback_t *self);
} cef_run_context_menu_callback_t;

// Lets the client change, replace or drop the context menu, in the order on_before_context_menu,
// run_context_menu, on_context_menu_command and on_context_menu_dismissed. Each call passes
// references to browser, frame and the other objects, which the slot releases.
typedef struct _cef_context_menu_handler_t {
    cef_base_ref_counted_t base;
    // Works by altering model: clearing it means that no menu is shown. params and model are good
    // for the length of this call only.
    void (*on_before_context_menu)(struct _cef_context_menu_handler_t *self, cef_browser_t *browser, cef_frame_t *frame,
                                   cef_context_menu_params_t *params, cef_menu_model_t *model);
    // Return 1 to show a menu of one's own and answer through callback, or 0 for the engine's
    // menu. A windowless host has no engine-drawn window to rely on and usually needs the first
    // way.
    int (*run_context_menu)(struct _cef_context_menu_handler_t *self, cef_browser_t *browser, cef_frame_t *frame,
                            cef_context_menu_params_t *params, cef_menu_model_t *model,
                            cef_run_context_menu_callback_t *callback);
    // Return 1 if the command was carried out and 0 to let the engine do it. An own id answered
    // with 0 has no effect, as the engine does not know it.
    int (*on_context_menu_command)(struct _cef_context_menu_handler_t *self, cef_browser_t *browser, cef_frame_t *frame,
                                   cef_context_menu_params_t *params, int command_id, cef_event_flags_t event_flags);
    void (*on_context_menu_dismissed)(struct _cef_context_menu_handler_t *self, cef_browser_t *browser,
                                      cef_frame_t *frame);
    int (*run_quick_menu)(struct _cef_context_menu_handler_t *self, cef_browser_t *browser, cef_frame_t *frame,
                          const cef_point_t *location, const cef_size_t *size,
                          cef_quick_menu_edit_state_flags_t edit_state_flags,
                          struct _cef_run_quick_menu_callback_t *callback);
    int (*on_quick_menu_command)(struct _cef_context_menu_handler_t *self, cef_browser_t *browser, cef_frame_t *frame,
                                 int command_id, cef_event_flags_t event_flags);
    void (*on_quick_menu_dismissed)(struct _cef_context_menu_handler_t *self, cef_browser_t *browser,
                                    cef_frame_t *frame);
} cef_context_menu_handler_t;

// News about what surrounds the page: address, title, tooltip, cursor, console. The void slots
// only inform, while those that return an int let the client take over the display with 1.
typedef struct _cef_display_handler_t {
    cef_base_ref_counted_t base;
    // Called for sub-frames as well, so an address bar must check frame's is_main before it takes
    // the URL.
    void (*on_address_change)(struct _cef_display_handler_t *self, cef_browser_t *browser, cef_frame_t *frame,
                              const cef_string_t *url);
    void (*on_title_change)(struct _cef_display_handler_t *self, cef_browser_t *browser, const cef_string_t *title);
    void (*on_favicon_urlchange)(struct _cef_display_handler_t *self, cef_browser_t *browser,
                                 cef_string_list_t icon_urls);
    void (*on_fullscreen_mode_change)(struct _cef_display_handler_t *self, cef_browser_t *browser, int fullscreen);
    // text can be changed in place, which replaces the tooltip's words. Return 1 if the client
    // shows it itself, as a windowless host must; an empty text means to hide it.
    int (*on_tooltip)(struct _cef_display_handler_t *self, cef_browser_t *browser, cef_string_t *text);
    void (*on_status_message)(struct _cef_display_handler_t *self, cef_browser_t *browser, const cef_string_t *value);
    // Return 1 to keep the message out of the engine's log. source and line tell where in the
    // page's script it came from.
    int (*on_console_message)(struct _cef_display_handler_t *self, cef_browser_t *browser, cef_log_severity_t level,
                              const cef_string_t *message, const cef_string_t *source, int line);
    int (*on_auto_resize)(struct _cef_display_handler_t *self, cef_browser_t *browser, const cef_size_t *new_size);
    void (*on_loading_progress_change)(struct _cef_display_handler_t *self, cef_browser_t *browser, double progress);
    // cursor is a platform handle that the engine owns, so the client may set it but not free it.
    // custom_cursor_info has a meaning only for the custom type.
    int (*on_cursor_change)(struct _cef_display_handler_t *self, cef_browser_t *browser, cef_cursor_handle_t cursor,
                            cef_cursor_type_t type, const cef_cursor_info_t *custom_cursor_info);
    void (*on_media_access_change)(struct _cef_display_handler_t *self, cef_browser_t *browser, int has_video_access,
                                   int has_audio_access);
} cef_display_handler_t;

// Shows the dialogs of page scripts in the host's way. The strings are valid only during the call,
// so a dialog opened later needs copies.
typedef struct _cef_jsdialog_handler_t {
    cef_base_ref_counted_t base;
    // Three outcomes: return 1 and answer through callback, now or later; return 0 for the
    // engine's dialog; or return 0 with *suppress_message set to 1 to show none. Setting that flag
    // and also returning 1 is not a valid pair.
    int (*on_jsdialog)(struct _cef_jsdialog_handler_t *self, cef_browser_t *browser, const cef_string_t *origin_url,
                       cef_jsdialog_type_t dialog_type, const cef_string_t *message_text,
                       const cef_string_t *default_prompt_text, cef_jsdialog_callback_t *callback,
                       int *suppress_message);
    // Asks whether the page may be left, after close_browser or a navigation. Answering the
    // callback with 0 keeps the page and so also stops a closing that was not forced.
    int (*on_before_unload_dialog)(struct _cef_jsdialog_handler_t *self, cef_browser_t *browser,
                                   const cef_string_t *message_text, int is_reload, cef_jsdialog_callback_t *callback);
    // Comes on navigation or closing while a dialog may still be open. Drop the kept callback and
    // take the dialog down, since its page is gone.
    void (*on_reset_dialog_state)(struct _cef_jsdialog_handler_t *self, cef_browser_t *browser);
    void (*on_dialog_closed)(struct _cef_jsdialog_handler_t *self, cef_browser_t *browser);
} cef_jsdialog_handler_t;

// Sees keys around the page: on_pre_key_event before it and on_key_event after the page has left
// the key unused. A shortcut that the page must not catch belongs in the first, a fallback in the
// second.
typedef struct _cef_keyboard_handler_t {
    cef_base_ref_counted_t base;
    // Return 1 to use up the key. Otherwise *is_keyboard_shortcut set to 1 with a return of 0
    // marks it as a shortcut, so that it comes back in on_key_event instead of being typed.
    int (*on_pre_key_event)(struct _cef_keyboard_handler_t *self, cef_browser_t *browser, const cef_key_event_t *event,
                            cef_event_handle_t os_event, int *is_keyboard_shortcut);
    int (*on_key_event)(struct _cef_keyboard_handler_t *self, cef_browser_t *browser, const cef_key_event_t *event,
                        cef_event_handle_t os_event);
} cef_keyboard_handler_t;

// The birth and end of a browser. on_after_created is the first point at which a stored reference
// to it makes sense, and on_before_close the last: references kept past that keep the engine from
// shutting down in order.
typedef struct _cef_life_span_handler_t {
    cef_base_ref_counted_t base;
    // Return 1 to refuse the popup, which is also the place to load target_url elsewhere instead.
    // When allowed, windowInfo, *client and settings can be changed for the new window; putting
    // another client there needs a new reference for it and the release of the one replaced.
    int (*on_before_popup)(struct _cef_life_span_handler_t *self, cef_browser_t *browser, cef_frame_t *frame,
                           const cef_string_t *target_url, const cef_string_t *target_frame_name,
                           cef_window_open_disposition_t target_disposition, int user_gesture,
                           const cef_popup_features_t *popupFeatures, cef_window_info_t *windowInfo,
                           struct _cef_client_t **client, cef_browser_settings_t *settings,
                           cef_dictionary_value_t **extra_info, int *no_javascript_access);
    void (*on_after_created)(struct _cef_life_span_handler_t *self, cef_browser_t *browser);
    // Return 0 to let the close go on, by which the engine closes the window itself, and 1 when
    // the host will take down its own window and finish the closing.
    int (*do_close)(struct _cef_life_span_handler_t *self, cef_browser_t *browser);
    // Release the stored browser here. A program that quits after its last window counts browsers
    // down at this point and only then calls cef_quit_message_loop or cef_shutdown.
    void (*on_before_close)(struct _cef_life_span_handler_t *self, cef_browser_t *browser);
} cef_life_span_handler_t;

// Progress of loads. on_loading_state_change speaks of the browser as a whole, while the others
// speak of single frames and can overlap when a page has several.
typedef struct _cef_load_handler_t {
    cef_base_ref_counted_t base;
    void (*on_loading_state_change)(struct _cef_load_handler_t *self, cef_browser_t *browser, int isLoading,
                                    int canGoBack, int canGoForward);
    void (*on_load_start)(struct _cef_load_handler_t *self, cef_browser_t *browser, cef_frame_t *frame,
                          cef_transition_type_t transition_type);
    // Says that the frame's load has ended and not that it went well: httpStatusCode may be 404.
    // Check is_main to know that the page itself is loaded.
    void (*on_load_end)(struct _cef_load_handler_t *self, cef_browser_t *browser, cef_frame_t *frame,
                        int httpStatusCode);
    // Also called with ERR_ABORTED when a load was stopped or replaced, so an error page should
    // not be shown for that code. failedUrl is the address that was tried, which need not be the
    // one the frame reports.
    void (*on_load_error)(struct _cef_load_handler_t *self, cef_browser_t *browser, cef_frame_t *frame,
                          cef_errorcode_t errorCode, const cef_string_t *errorText, const cef_string_t *failedUrl);
} cef_load_handler_t;

// The screen for a windowless browser. The engine asks for geometry through the get slots and
// delivers pictures through on_paint, on TID_UI, so the geometry slots have to answer at once from
// stored values.
typedef struct _cef_render_handler_t {
    cef_base_ref_counted_t base;
    struct _cef_accessibility_handler_t *(*get_accessibility_handler)(struct _cef_render_handler_t *self);
    int (*get_root_screen_rect)(struct _cef_render_handler_t *self, cef_browser_t *browser, cef_rect_t *rect);
    // The size here decides how large the page is laid out, in view units. Width and height must
    // be above 0, so give 1 by 1 for a collapsed window instead of an empty rectangle.
    void (*get_view_rect)(struct _cef_render_handler_t *self, cef_browser_t *browser, cef_rect_t *rect);
    // Turns a view position into a screen position, for menus and popups: with the view at (100,
    // 50), the point (10, 10) gives (110, 60). Return 1 when the outputs were set.
    int (*get_screen_point)(struct _cef_render_handler_t *self, cef_browser_t *browser, int viewX, int viewY,
                            int *screenX, int *screenY);
    int (*get_screen_info)(struct _cef_render_handler_t *self, cef_browser_t *browser, cef_screen_info_t *screen_info);
    void (*on_popup_show)(struct _cef_render_handler_t *self, cef_browser_t *browser, int show);
    void (*on_popup_size)(struct _cef_render_handler_t *self, cef_browser_t *browser, const cef_rect_t *rect);
    // The buffer has width * height * 4 bytes, in the order blue, green, red, alpha, from the
    // upper left corner. At a width of 800 the pixel (10, 20) is at (20 * 800 + 10) * 4 = 64040.
    // It belongs to the engine and is valid during the call, so copy what is needed; the
    // rectangles tell which parts changed.
    void (*on_paint)(struct _cef_render_handler_t *self, cef_browser_t *browser, cef_paint_element_type_t type,
                     size_t dirtyRectsCount, cef_rect_t const *dirtyRects, const void *buffer, int width, int height);
    void (*on_accelerated_paint)(struct _cef_render_handler_t *self, cef_browser_t *browser,
                                 cef_paint_element_type_t type, size_t dirtyRectsCount, cef_rect_t const *dirtyRects,
                                 void *shared_handle);
    void (*get_touch_handle_size)(struct _cef_render_handler_t *self, cef_browser_t *browser,
                                  cef_horizontal_alignment_t orientation, cef_size_t *size);
    void (*on_touch_handle_state_changed)(struct _cef_render_handler_t *self, cef_browser_t *browser,
                                          const struct _cef_touch_handle_state_t *state);
    // Return 0 to refuse the drag. After returning 1 the host must report the end through
    // drag_source_ended_at and drag_source_system_drag_ended.
    int (*start_dragging)(struct _cef_render_handler_t *self, cef_browser_t *browser,
                          struct _cef_drag_data_t *drag_data, cef_drag_operations_mask_t allowed_ops, int x, int y);
    void (*update_drag_cursor)(struct _cef_render_handler_t *self, cef_browser_t *browser,
                               cef_drag_operations_mask_t operation);
    void (*on_scroll_offset_changed)(struct _cef_render_handler_t *self, cef_browser_t *browser, double x, double y);
    void (*on_ime_composition_range_changed)(struct _cef_render_handler_t *self, cef_browser_t *browser,
                                             const struct _cef_range_t *selected_range, size_t character_boundsCount,
                                             cef_rect_t const *character_bounds);
    void (*on_text_selection_changed)(struct _cef_render_handler_t *self, cef_browser_t *browser,
                                      const cef_string_t *selected_text, const struct _cef_range_t *selected_range);
    void (*on_virtual_keyboard_requested)(struct _cef_render_handler_t *self, cef_browser_t *browser,
                                          cef_text_input_mode_t input_mode);
} cef_render_handler_t;

// Follows one resource from request to end. The calls come on TID_IO, not on the thread of most
// other handlers, so state shared with them needs protection; browser and frame can be null for
// requests without a page.
typedef struct _cef_resource_request_handler_t {
    cef_base_ref_counted_t base;
    struct _cef_cookie_access_filter_t *(*get_cookie_access_filter)(struct _cef_resource_request_handler_t *self,
                                                                    cef_browser_t *browser, cef_frame_t *frame,
                                                                    cef_request_t *request);
    // The place to change the URL or headers before sending. With an asynchronous answer keep the
    // callback's reference; with the other two results release it at once.
    cef_return_value_t (*on_before_resource_load)(struct _cef_resource_request_handler_t *self, cef_browser_t *browser,
                                                  cef_frame_t *frame, cef_request_t *request, cef_callback_t *callback);
    // Return a handler to answer from the program, with a reference that passes to the engine, or
    // null to use the network.
    cef_resource_handler_t *(*get_resource_handler)(struct _cef_resource_request_handler_t *self,
                                                    cef_browser_t *browser, cef_frame_t *frame, cef_request_t *request);
    void (*on_resource_redirect)(struct _cef_resource_request_handler_t *self, cef_browser_t *browser,
                                 cef_frame_t *frame, cef_request_t *request, cef_response_t *response,
                                 cef_string_t *new_url);
    // Return 0 to go on and 1 to send the request again after it was altered here. Returning 1
    // without a condition repeats the request.
    int (*on_resource_response)(struct _cef_resource_request_handler_t *self, cef_browser_t *browser,
                                cef_frame_t *frame, cef_request_t *request, cef_response_t *response);
    struct _cef_response_filter_t *(*get_resource_response_filter)(struct _cef_resource_request_handler_t *self,
                                                                   cef_browser_t *browser, cef_frame_t *frame,
                                                                   cef_request_t *request, cef_response_t *response);
    // Comes at the end of each load, failed or not, so status must be read before
    // received_content_length is taken as a whole body.
    void (*on_resource_load_complete)(struct _cef_resource_request_handler_t *self, cef_browser_t *browser,
                                      cef_frame_t *frame, cef_request_t *request, cef_response_t *response,
                                      cef_urlrequest_status_t status, int64_t received_content_length);
    // For schemes the engine does not know, such as mailto. *allow_os_execution set to 1 hands the
    // URL to the system's program for it, so it should be limited to wanted schemes.
    void (*on_protocol_execution)(struct _cef_resource_request_handler_t *self, cef_browser_t *browser,
                                  cef_frame_t *frame, cef_request_t *request, int *allow_os_execution);
} cef_resource_request_handler_t;

// Decisions about navigation, logins and certificates, and the source of the per-resource handler
// above. Its slots do not share one thread: on_before_browse comes on TID_UI,
// get_resource_request_handler and get_auth_credentials on TID_IO.
typedef struct _cef_request_handler_t {
    cef_base_ref_counted_t base;
    // Return 1 to stop the navigation, 0 to allow it. It is called for sub-frames and again for
    // redirects, so a rule for the page's address must look at is_main.
    int (*on_before_browse)(struct _cef_request_handler_t *self, cef_browser_t *browser, cef_frame_t *frame,
                            cef_request_t *request, int user_gesture, int is_redirect);
    int (*on_open_urlfrom_tab)(struct _cef_request_handler_t *self, cef_browser_t *browser, cef_frame_t *frame,
                               const cef_string_t *target_url, cef_window_open_disposition_t target_disposition,
                               int user_gesture);
    // Called for each request, so it should be quick. Returning null leaves the request to the
    // context's handler, if there is one; *disable_default_handling set to 1 makes a request fail
    // that no handler answers.
    cef_resource_request_handler_t *(*get_resource_request_handler)(
        struct _cef_request_handler_t *self, cef_browser_t *browser, cef_frame_t *frame, cef_request_t *request,
        int is_navigation, int is_download, const cef_string_t *request_initiator, int *disable_default_handling);
    int (*get_auth_credentials)(struct _cef_request_handler_t *self, cef_browser_t *browser,
                                const cef_string_t *origin_url, int isProxy, const cef_string_t *host, int port,
                                const cef_string_t *realm, const cef_string_t *scheme, cef_auth_callback_t *callback);
    // Return 0 to refuse the connection. Returning 1 promises an answer through callback, where
    // cont goes on in spite of the error, so it should rest on a decision about this address and
    // certificate.
    int (*on_certificate_error)(struct _cef_request_handler_t *self, cef_browser_t *browser, cef_errorcode_t cert_error,
                                const cef_string_t *request_url, cef_sslinfo_t *ssl_info, cef_callback_t *callback);
    int (*on_select_client_certificate)(struct _cef_request_handler_t *self, cef_browser_t *browser, int isProxy,
                                        const cef_string_t *host, int port, size_t certificatesCount,
                                        struct _cef_x509certificate_t *const *certificates,
                                        struct _cef_select_client_certificate_callback_t *callback);
    void (*on_render_view_ready)(struct _cef_request_handler_t *self, cef_browser_t *browser);
    // The browser object lives on without a page after this, and a reload starts a new render
    // process. Reloading without a limit can loop if the page itself causes the crash.
    void (*on_render_process_terminated)(struct _cef_request_handler_t *self, cef_browser_t *browser,
                                         cef_termination_status_t status);
    void (*on_document_available_in_main_frame)(struct _cef_request_handler_t *self, cef_browser_t *browser);
} cef_request_handler_t;

// What the engine asks for a browser's handlers. The getters are called again and again, and each
// non-null result must carry a new reference, because the engine releases it. A null slot or a
// null result means default behaviour. With 19 slots after the 40-byte base, base.size is 192.
typedef struct _cef_client_t {
    cef_base_ref_counted_t base;
    struct _cef_audio_handler_t *(*get_audio_handler)(struct _cef_client_t *self);
    struct _cef_command_handler_t *(*get_command_handler)(struct _cef_client_t *self);
    cef_context_menu_handler_t *(*get_context_menu_handler)(struct _cef_client_t *self);
    struct _cef_dialog_handler_t *(*get_dialog_handler)(struct _cef_client_t *self);
    cef_display_handler_t *(*get_display_handler)(struct _cef_client_t *self);
    struct _cef_download_handler_t *(*get_download_handler)(struct _cef_client_t *self);
    struct _cef_drag_handler_t *(*get_drag_handler)(struct _cef_client_t *self);
    struct _cef_find_handler_t *(*get_find_handler)(struct _cef_client_t *self);
    struct _cef_focus_handler_t *(*get_focus_handler)(struct _cef_client_t *self);
    struct _cef_frame_handler_t *(*get_frame_handler)(struct _cef_client_t *self);
    struct _cef_permission_handler_t *(*get_permission_handler)(struct _cef_client_t *self);
    cef_jsdialog_handler_t *(*get_jsdialog_handler)(struct _cef_client_t *self);
    cef_keyboard_handler_t *(*get_keyboard_handler)(struct _cef_client_t *self);
    cef_life_span_handler_t *(*get_life_span_handler)(struct _cef_client_t *self);
    cef_load_handler_t *(*get_load_handler)(struct _cef_client_t *self);
    struct _cef_print_handler_t *(*get_print_handler)(struct _cef_client_t *self);
    // Required for windowless browsers: without a handler here there is nothing to give the view's
    // size or take its pictures.
    cef_render_handler_t *(*get_render_handler)(struct _cef_client_t *self);
    cef_request_handler_t *(*get_request_handler)(struct _cef_client_t *self);
    // Receives what a render process sent with PID_BROWSER as the target. Return 1 if the message
    // was known. browser, frame and message are released here in either case, and the message may
    // not be kept without a copy.
    int (*on_process_message_received)(struct _cef_client_t *self, cef_browser_t *browser, cef_frame_t *frame,
                                       cef_process_id_t source_process, cef_process_message_t *message);
} cef_client_t;

// ---- The application and its process handlers ----

typedef struct _cef_browser_process_handler_t {
    // Serves the browser process only, and its calls come from more than one thread, so the object
    // should hold little state of its own or guard it.
    cef_base_ref_counted_t base;
    void (*on_register_custom_preferences)(struct _cef_browser_process_handler_t *self, cef_preferences_type_t type,
                                           struct _cef_preference_registrar_t *registrar);
    // Comes on TID_UI once the engine is ready, after cef_initialize has begun. Browsers, scheme
    // factories and whitelist entries can be made from here on, not earlier.
    void (*on_context_initialized)(struct _cef_browser_process_handler_t *self);
    // The last chance to add switches for a child process. What on_before_command_line_processing
    // set for the browser is not all passed on, so options a child needs are appended here.
    void (*on_before_child_process_launch)(struct _cef_browser_process_handler_t *self,
                                           cef_command_line_t *command_line);
    // The engine's request for one later call of cef_do_message_loop_work, made when
    // external_message_pump is set. A new request replaces the pending one, and the work must be
    // posted to the main thread rather than done inside this call.
    void (*on_schedule_message_pump_work)(struct _cef_browser_process_handler_t *self, int64_t delay_ms);
    cef_client_t *(*get_default_client)(struct _cef_browser_process_handler_t *self);
} cef_browser_process_handler_t;

// Serves a render process, on its main thread. A page's script bridge follows this order:
// extensions in on_web_kit_initialized, objects per page in on_context_created, and their release
// in on_context_released.
typedef struct _cef_render_process_handler_t {
    cef_base_ref_counted_t base;
    void (*on_web_kit_initialized)(struct _cef_render_process_handler_t *self);
    // extra_info is the dictionary given when the browser was created, which makes it the way to
    // hand start values to this process. It is read-only and can be null, and its reference must
    // be released.
    void (*on_browser_created)(struct _cef_render_process_handler_t *self, cef_browser_t *browser,
                               cef_dictionary_value_t *extra_info);
    void (*on_browser_destroyed)(struct _cef_render_process_handler_t *self, cef_browser_t *browser);
    cef_load_handler_t *(*get_load_handler)(struct _cef_render_process_handler_t *self);
    // Runs before the page's own scripts, so properties put on the global object here are seen by
    // them. It is called for each frame, and again after a navigation.
    void (*on_context_created)(struct _cef_render_process_handler_t *self, cef_browser_t *browser, cef_frame_t *frame,
                               cef_v8context_t *context);
    // Drop every stored function, value and context of this page here. Comparing with is_same
    // finds them, since the context pointer may be another than the one seen at creation.
    void (*on_context_released)(struct _cef_render_process_handler_t *self, cef_browser_t *browser, cef_frame_t *frame,
                                cef_v8context_t *context);
    void (*on_uncaught_exception)(struct _cef_render_process_handler_t *self, cef_browser_t *browser,
                                  cef_frame_t *frame, cef_v8context_t *context, cef_v8exception_t *exception,
                                  struct _cef_v8stack_trace_t *stackTrace);
    void (*on_focused_node_changed)(struct _cef_render_process_handler_t *self, cef_browser_t *browser,
                                    cef_frame_t *frame, struct _cef_domnode_t *node);
    // The counterpart of the client's slot: messages sent to PID_RENDERER arrive here. No script
    // context is entered at this time, so enter the frame's before creating objects.
    int (*on_process_message_received)(struct _cef_render_process_handler_t *self, cef_browser_t *browser,
                                       cef_frame_t *frame, cef_process_id_t source_process,
                                       cef_process_message_t *message);
} cef_render_process_handler_t;

// The one object passed to both cef_execute_process and cef_initialize. It only leads to the
// handlers: the same structure is used in each process, and the engine asks for the browser or the
// render handler according to the process's role.
typedef struct _cef_app_t {
    cef_base_ref_counted_t base;
    // Runs very early, before most of the engine is set up, so it should do no more than change
    // the command line. process_type is empty or null in the browser process, and command_line has
    // to be released.
    void (*on_before_command_line_processing)(struct _cef_app_t *self, const cef_string_t *process_type,
                                              cef_command_line_t *command_line);
    // Must register the same schemes in each process, or a page's scheme is standard in one and
    // unknown in another. registrar is an exception to the reference rule: it is not counted and
    // is valid only during this call.
    void (*on_register_custom_schemes)(struct _cef_app_t *self, struct _cef_scheme_registrar_t *registrar);
    struct _cef_resource_bundle_handler_t *(*get_resource_bundle_handler)(struct _cef_app_t *self);
    cef_browser_process_handler_t *(*get_browser_process_handler)(struct _cef_app_t *self);
    cef_render_process_handler_t *(*get_render_process_handler)(struct _cef_app_t *self);
} cef_app_t;

// ---- Exported calls ----

const char *cef_api_hash(int entry);
// Returns one number of the version, chosen by entry. Unlike the hash it says nothing about the
// layout of the structures, so it does not replace that comparison.
int cef_version_info(int entry);
void cef_enable_highdpi_support(void);
// To be called first in main. It returns -1 in the browser process, which then goes on to
// cef_initialize; in a subprocess it runs until the end and returns the exit code, with which main
// should return at once.
int cef_execute_process(const cef_main_args_t *args, cef_app_t *application, void *windows_sandbox_info);
// Returns 1 on success. The thread that calls it becomes TID_UI unless the multi-threaded loop was
// chosen, and cef_shutdown must later be called on the same thread.
int cef_initialize(const cef_main_args_t *args, const cef_settings_t *settings, cef_app_t *application,
                   void *windows_sandbox_info);
// To be called after the last on_before_close and after the program has released its engine
// objects. Calling it with browsers open or from inside a handler leaves references that cannot be
// settled.
void cef_shutdown(void);
// Returns 1 on the named thread. It suits the start of a function that must run on one thread: go
// on if it answers 1, else post a task there.
int cef_currently_on(cef_thread_id_t threadId);
// Blocks until cef_quit_message_loop is called, which has to happen on the same thread. It is an
// alternative to cef_do_message_loop_work, not an addition.
void cef_run_message_loop(void);
void cef_quit_message_loop(void);
// Does the work that is due and returns without waiting. It must not be called from within itself,
// and calling it in a tight loop uses up a processor, hence the scheduling callback.
void cef_do_message_loop_work(void);
void *cef_sandbox_info_create(void);
void cef_sandbox_info_destroy(void *sandbox_info);

// With copy non-zero the text is duplicated and output owns it; with 0 output only points at src,
// which must then outlive it. output is cleared first, so it has to be zeroed or valid beforehand:
// leftover bytes would be taken as a destructor to call.
int cef_string_utf16_set(const char16_t *src, size_t src_len, cef_string_utf16_t *output, int copy);
void cef_string_utf16_clear(cef_string_utf16_t *str);
// src_len is in bytes, and the result is new memory to be cleared. Here too output must be
// initialised, since its former contents are freed.
int cef_string_utf8_to_utf16(const char *src, size_t src_len, cef_string_utf16_t *output);
int cef_string_utf16_to_utf8(const char16_t *src, size_t src_len, cef_string_utf8_t *output);
void cef_string_utf8_clear(cef_string_utf8_t *str);
// Makes the kind of string that a slot returning cef_string_userfree_t must hand out, because the
// engine frees the result with the call below. A string on the stack or from malloc would not do.
cef_string_userfree_t cef_string_userfree_utf16_alloc(void);
void cef_string_userfree_utf16_free(cef_string_userfree_t str);
cef_string_list_t cef_string_list_alloc(void);
size_t cef_string_list_size(cef_string_list_t list);
// Copies the item into value, which the caller initialises before and clears after. It returns 0
// for an index outside the list.
int cef_string_list_value(cef_string_list_t list, size_t index, cef_string_t *value);
// Stores a copy, so value may be cleared right after the call.
void cef_string_list_append(cef_string_list_t list, const cef_string_t *value);
void cef_string_list_free(cef_string_list_t list);
cef_string_map_t cef_string_map_alloc(void);
size_t cef_string_map_size(cef_string_map_t map);
// Entries of a map are read in pairs: the same index gives the key here and the value below, as
// long as the map is not changed between the two calls.
int cef_string_map_key(cef_string_map_t map, size_t index, cef_string_t *key);
int cef_string_map_value(cef_string_map_t map, size_t index, cef_string_t *value);
int cef_string_map_append(cef_string_map_t map, const cef_string_t *key, const cef_string_t *value);
void cef_string_map_free(cef_string_map_t map);
cef_string_multimap_t cef_string_multimap_alloc(void);
size_t cef_string_multimap_size(cef_string_multimap_t map);
int cef_string_multimap_key(cef_string_multimap_t map, size_t index, cef_string_t *key);
int cef_string_multimap_value(cef_string_multimap_t map, size_t index, cef_string_t *value);
int cef_string_multimap_append(cef_string_multimap_t map, const cef_string_t *key, const cef_string_t *value);
void cef_string_multimap_free(cef_string_multimap_t map);

// Must run on TID_UI and after the context is ready. It returns a browser with a reference to
// release, or null on failure. The references to client, extra_info and request_context pass to
// the engine, and a null request_context means the global one.
cef_browser_t *cef_browser_host_create_browser_sync(const cef_window_info_t *windowInfo, cef_client_t *client,
                                                    const cef_string_t *url, const cef_browser_settings_t *settings,
                                                    cef_dictionary_value_t *extra_info,
                                                    cef_request_context_t *request_context);
// Applies to the global context and replaces an earlier factory for the same scheme and domain. It
// takes over a reference to the factory and returns 0 on failure.
int cef_register_scheme_handler_factory(const cef_string_t *scheme_name, const cef_string_t *domain_name,
                                        cef_scheme_handler_factory_t *factory);
int cef_clear_scheme_handler_factories(void);
int cef_add_cross_origin_whitelist_entry(const cef_string_t *source_origin, const cef_string_t *target_protocol,
                                         const cef_string_t *target_domain, int allow_target_subdomains);
// Returns 1 when the task was accepted. A task accepted shortly before shutdown may be dropped
// without running, so clean-up should not depend on execute alone.
int cef_post_task(cef_thread_id_t threadId, cef_task_t *task);
int cef_post_delayed_task(cef_thread_id_t threadId, cef_task_t *task, int64_t delay_ms);
cef_request_t *cef_request_create(void);
cef_post_data_t *cef_post_data_create(void);
cef_post_data_element_t *cef_post_data_element_create(void);
// Starts at once; the request must be complete before the call, as it is read-only from then on.
// The calling thread has to be an engine thread, because the client is called back on it.
cef_urlrequest_t *cef_urlrequest_create(cef_request_t *request, cef_urlrequest_client_t *client,
                                        cef_request_context_t *request_context);
// Gives an empty message with a reference; fill its argument list and pass it to a frame's
// send_process_message, which uses that reference up.
cef_process_message_t *cef_process_message_create(const cef_string_t *name);
// Adds script code to the contexts made later in this render process, so it is called from
// on_web_kit_initialized. The code's native functions lead to handler's execute by their names.
int cef_register_extension(const cef_string_t *extension_name, const cef_string_t *javascript_code,
                           cef_v8handler_t *handler);
// The context that is running now, as during a native function's execute. Store it together with a
// script callback to be able to call that later.
cef_v8context_t *cef_v8context_get_current_context(void);
// The values made here come with one reference. Simple values like these need no entered context,
// unlike objects, arrays and functions.
cef_v8value_t *cef_v8value_create_undefined(void);
cef_v8value_t *cef_v8value_create_bool(int value);
cef_v8value_t *cef_v8value_create_int(int32_t value);
cef_v8value_t *cef_v8value_create_string(const cef_string_t *value);

} // extern "C"

// Every call the program uses, resolved by its exported name; the loader fails as a whole when one is missing.
#define CEF_API_FUNCTIONS(X)                                                                                           \
    X(cef_api_hash)                                                                                                    \
    X(cef_version_info)                                                                                                \
    X(cef_execute_process)                                                                                             \
    X(cef_initialize)                                                                                                  \
    X(cef_shutdown)                                                                                                    \
    X(cef_currently_on)                                                                                                \
    X(cef_run_message_loop)                                                                                            \
    X(cef_quit_message_loop)                                                                                           \
    X(cef_do_message_loop_work)                                                                                        \
    X(cef_string_utf16_set)                                                                                            \
    X(cef_string_utf16_clear)                                                                                          \
    X(cef_string_utf8_to_utf16)                                                                                        \
    X(cef_string_utf16_to_utf8)                                                                                        \
    X(cef_string_utf8_clear)                                                                                           \
    X(cef_string_userfree_utf16_alloc)                                                                                 \
    X(cef_string_userfree_utf16_free)                                                                                  \
    X(cef_string_list_alloc)                                                                                           \
    X(cef_string_list_size)                                                                                            \
    X(cef_string_list_value)                                                                                           \
    X(cef_string_list_append)                                                                                          \
    X(cef_string_list_free)                                                                                            \
    X(cef_string_map_alloc)                                                                                            \
    X(cef_string_map_size)                                                                                             \
    X(cef_string_map_key)                                                                                              \
    X(cef_string_map_value)                                                                                            \
    X(cef_string_map_append)                                                                                           \
    X(cef_string_map_free)                                                                                             \
    X(cef_string_multimap_alloc)                                                                                       \
    X(cef_string_multimap_size)                                                                                        \
    X(cef_string_multimap_key)                                                                                         \
    X(cef_string_multimap_value)                                                                                       \
    X(cef_string_multimap_append)                                                                                      \
    X(cef_string_multimap_free)                                                                                        \
    X(cef_browser_host_create_browser_sync)                                                                            \
    X(cef_register_scheme_handler_factory)                                                                             \
    X(cef_clear_scheme_handler_factories)                                                                              \
    X(cef_add_cross_origin_whitelist_entry)                                                                            \
    X(cef_post_task)                                                                                                   \
    X(cef_post_delayed_task)                                                                                           \
    X(cef_request_create)                                                                                              \
    X(cef_post_data_create)                                                                                            \
    X(cef_post_data_element_create)                                                                                    \
    X(cef_urlrequest_create)                                                                                           \
    X(cef_process_message_create)                                                                                      \
    X(cef_register_extension)                                                                                          \
    X(cef_v8context_get_current_context)                                                                               \
    X(cef_v8value_create_undefined)                                                                                    \
    X(cef_v8value_create_bool)                                                                                         \
    X(cef_v8value_create_int)                                                                                          \
    X(cef_v8value_create_string)

// Calls that only some platforms' builds export stay null where the library lacks them. The sandbox information
// calls come from a separate sandbox library that only some platforms have (this platform's engine sandboxes its
// subprocesses itself); the high-DPI switch exists only where the system must be told that the process scales its
// own windows, and the engine here follows the display's scale unasked.
#define CEF_API_OPTIONAL_FUNCTIONS(X)                                                                                  \
    X(cef_enable_highdpi_support)                                                                                      \
    X(cef_sandbox_info_create)                                                                                         \
    X(cef_sandbox_info_destroy)

// The resolved calls; every required member is set once CefApi_Load succeeded.
struct CefApi {
// Expands to a pointer named like the call, for example decltype(&::cef_shutdown) cef_shutdown.
// The leading :: makes the type come from the global prototype and not from the member being
// declared, and decltype does not evaluate its operand, so the prototypes cause no link to the
// library.
#define CEF_API_MEMBER(name) decltype(&::name) name;
    // The list that makes the members can also drive the code that resolves them, which keeps
    // names and types in step. To add a call, declare its prototype above and add one X line; a
    // name without a prototype does not compile here.
    CEF_API_FUNCTIONS(CEF_API_MEMBER)
    CEF_API_OPTIONAL_FUNCTIONS(CEF_API_MEMBER)
#undef CEF_API_MEMBER
};
