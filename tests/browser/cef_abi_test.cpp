// The engine's binary interface as the 109.1.18 release lays it out on x86-64 Linux: the size of every structure
// the back end or the fake runtime touches and the offset of each slot either of them fills or calls. The numbers
// were taken from the engine's published C headers; a slot added, dropped or moved in cefcapi.h fails here, where
// the fake runtime (built from the same header) could never notice it.
#include "browser/cef/cefcapi.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace {

// One member's position, measured and required. SLOT builds it inside LAYOUT, and the layout test
// compares the two offsets and prints the name when they differ. The initializer is positional, so
// the field order must stay in step with the macro: swapping the two numbers would still compile
// and only turn the failure message around.
struct Slot {
    // Points at the string literal made by #member, so it needs no copy and stays valid for the
    // whole run.
    const char *name;
    // Comes from offsetof over the struct as this build compiles it, so it follows the header's
    // packing, alignment and member order. A member that is renamed or removed there stops the
    // build at offsetof instead of failing a comparison at run time.
    size_t actual;
    // Written by hand, in bytes from the start of the struct. It must not be computed from the
    // header, since both sides would then move together and the comparison would prove nothing. A
    // pointer slot takes 8 bytes here: in cef_callback_t cont is at 40, cancel follows at 48 and
    // the size is 56.
    size_t expected;
};

// Size and offsets complement each other: an offset catches a shift in front of its slot, the size
// catches one behind the last listed slot. In cef_urlrequest_client_t, for instance,
// get_auth_credentials at 72 plus its 8 bytes gives the size of 80.
struct Layout {
    const char *type;
    size_t actualSize;
    // Includes tail padding. The last member of cef_settings_t is a 4-byte int at 432, which ends
    // at 436, and the 8-byte alignment of the struct rounds that up to 440. Another int placed at
    // 436 would leave the size unchanged, so such a member needs a slot entry of its own.
    size_t expectedSize;
    // Need not name every member, because a gap is pinned by what follows it. In
    // cef_dictionary_value_t is_same is at 64 and copy at 80, so 8 bytes lie between them at 72;
    // dropping them would move copy to 72 and fail. Two unlisted neighbours of equal size could
    // trade places without moving a listed offset, so a slot belongs in the list once code fills
    // or calls it.
    std::vector<Slot> slots;
};

// clang-format off
#define SLOT(member, offset) Slot{#member, offsetof(Type, member), offset}
// The slot list comes from a lambda that is called on the spot. It gives each entry its own scope
// for the alias Type, which SLOT relies on, so SLOT works only inside a LAYOUT and the entries can
// all reuse the alias without clashing. For example, SLOT(length, 8) under cef_string_utf16_t
// becomes Slot{"length", offsetof(cef_string_utf16_t, length), 8}.
#define LAYOUT(T, size, ...)                                                                                           \
    Layout{#T, sizeof(T), size, [] {                                                                                   \
               using Type = T;                                                                                         \
               return std::vector<Slot>{__VA_ARGS__};                                                                  \
           }()}
// clang-format on

const std::vector<Layout> &Layouts() {
    // Embedded structures explain many of the offsets. cef_base_ref_counted_t is a size field and
    // four function pointers, 8 + 4 * 8 = 40, so a structure that starts with it has its own first
    // slot at 40. cef_request_context_t has is_same at 80, the full size of
    // cef_preference_manager_t, so a slot added to the latter shifts the former too. Plain records
    // nest the same way: in cef_window_info_t the 24-byte name puts bounds at 24, and the 16-byte
    // rectangle puts parent_window at 40.
    static const std::vector<Layout> table = {
        LAYOUT(cef_string_utf16_t, 24, SLOT(str, 0), SLOT(length, 8), SLOT(dtor, 16)),
        LAYOUT(cef_string_utf8_t, 24, SLOT(str, 0), SLOT(length, 8), SLOT(dtor, 16)),
        LAYOUT(cef_rect_t, 16, SLOT(x, 0), SLOT(y, 4), SLOT(width, 8), SLOT(height, 12)),
        LAYOUT(cef_point_t, 8, SLOT(x, 0), SLOT(y, 4)),
        LAYOUT(cef_size_t, 8, SLOT(width, 0), SLOT(height, 4)),
        LAYOUT(cef_screen_info_t, 48, SLOT(device_scale_factor, 0), SLOT(rect, 16), SLOT(available_rect, 32)),
        LAYOUT(cef_cursor_info_t, 32, SLOT(size, 24)),
        LAYOUT(cef_key_event_t, 28, SLOT(type, 0), SLOT(modifiers, 4), SLOT(windows_key_code, 8),
               SLOT(native_key_code, 12), SLOT(character, 20), SLOT(unmodified_character, 22),
               SLOT(focus_on_editable_field, 24)),
        LAYOUT(cef_mouse_event_t, 12, SLOT(x, 0), SLOT(y, 4), SLOT(modifiers, 8)),
        LAYOUT(cef_main_args_t, 16, SLOT(argv, 8)),
        LAYOUT(cef_basetime_t, 8, SLOT(val, 0)),
        LAYOUT(cef_window_info_t, 72, SLOT(window_name, 0), SLOT(bounds, 24), SLOT(parent_window, 40),
               SLOT(windowless_rendering_enabled, 48), SLOT(window, 64)),
        LAYOUT(cef_settings_t, 440, SLOT(size, 0), SLOT(no_sandbox, 8), SLOT(external_message_pump, 96),
               SLOT(windowless_rendering_enabled, 100), SLOT(cache_path, 112), SLOT(root_cache_path, 136),
               SLOT(persist_session_cookies, 184), SLOT(user_agent, 192), SLOT(log_severity, 288),
               SLOT(accept_language_list, 384), SLOT(cookieable_schemes_exclude_defaults, 432)),
        LAYOUT(cef_browser_settings_t, 288, SLOT(size, 0), SLOT(javascript_close_windows, 208),
               SLOT(javascript_dom_paste, 216), SLOT(text_area_resize, 228), SLOT(local_storage, 236),
               SLOT(databases, 240), SLOT(webgl, 244), SLOT(accept_language_list, 256),
               SLOT(chrome_status_bubble, 280)),
        LAYOUT(cef_base_ref_counted_t, 40, SLOT(size, 0), SLOT(add_ref, 8), SLOT(release, 16), SLOT(has_one_ref, 24),
               SLOT(has_at_least_one_ref, 32)),
        LAYOUT(cef_dictionary_value_t, 272, SLOT(base, 0), SLOT(is_valid, 40), SLOT(is_owned, 48),
               SLOT(is_read_only, 56), SLOT(is_same, 64), SLOT(copy, 80), SLOT(get_size, 88), SLOT(clear, 96),
               SLOT(remove, 120), SLOT(get_type, 128), SLOT(get_bool, 144), SLOT(get_int, 152), SLOT(get_double, 160),
               SLOT(get_string, 168), SLOT(set_null, 208), SLOT(set_bool, 216), SLOT(set_int, 224),
               SLOT(set_double, 232), SLOT(set_string, 240), SLOT(set_list, 264)),
        LAYOUT(cef_sslinfo_t, 56, SLOT(base, 0), SLOT(get_x509certificate, 48)),
        LAYOUT(cef_navigation_entry_t, 120, SLOT(base, 0), SLOT(is_valid, 40), SLOT(get_url, 48),
               SLOT(get_sslstatus, 112)),
        LAYOUT(cef_popup_features_t, 48, SLOT(x, 0), SLOT(xSet, 4), SLOT(y, 8), SLOT(ySet, 12), SLOT(width, 16),
               SLOT(widthSet, 20), SLOT(height, 24), SLOT(heightSet, 28), SLOT(menuBarVisible, 32),
               SLOT(statusBarVisible, 36), SLOT(toolBarVisible, 40), SLOT(scrollbarsVisible, 44)),
        LAYOUT(cef_callback_t, 56, SLOT(base, 0), SLOT(cont, 40), SLOT(cancel, 48)),
        LAYOUT(cef_resource_read_callback_t, 48, SLOT(base, 0), SLOT(cont, 40)),
        LAYOUT(cef_resource_skip_callback_t, 48, SLOT(base, 0), SLOT(cont, 40)),
        LAYOUT(cef_auth_callback_t, 56, SLOT(base, 0), SLOT(cont, 40), SLOT(cancel, 48)),
        LAYOUT(cef_jsdialog_callback_t, 48, SLOT(base, 0), SLOT(cont, 40)),
        LAYOUT(cef_task_t, 48, SLOT(base, 0), SLOT(execute, 40)),
        LAYOUT(cef_command_line_t, 200, SLOT(base, 0), SLOT(is_valid, 40), SLOT(is_read_only, 48), SLOT(copy, 56),
               SLOT(reset, 80), SLOT(has_switches, 120), SLOT(has_switch, 128), SLOT(get_switch_value, 136),
               SLOT(get_switches, 144), SLOT(append_switch, 152), SLOT(append_switch_with_value, 160),
               SLOT(has_arguments, 168), SLOT(append_argument, 184), SLOT(prepend_wrapper, 192)),
        LAYOUT(cef_list_value_t, 264, SLOT(base, 0), SLOT(is_valid, 40), SLOT(is_owned, 48), SLOT(is_read_only, 56),
               SLOT(is_same, 64), SLOT(copy, 80), SLOT(set_size, 88), SLOT(get_size, 96), SLOT(clear, 104),
               SLOT(remove, 112), SLOT(get_type, 120), SLOT(get_bool, 136), SLOT(get_int, 144), SLOT(get_double, 152),
               SLOT(get_string, 160), SLOT(set_null, 200), SLOT(set_bool, 208), SLOT(set_int, 216),
               SLOT(set_double, 224), SLOT(set_string, 232), SLOT(set_list, 256)),
        LAYOUT(cef_process_message_t, 88, SLOT(base, 0), SLOT(is_valid, 40), SLOT(is_read_only, 48), SLOT(copy, 56),
               SLOT(get_name, 64), SLOT(get_argument_list, 72), SLOT(get_shared_memory_region, 80)),
        LAYOUT(cef_post_data_element_t, 104, SLOT(base, 0), SLOT(is_read_only, 40), SLOT(set_to_bytes, 64),
               SLOT(get_type, 72), SLOT(get_bytes_count, 88), SLOT(get_bytes, 96)),
        LAYOUT(cef_post_data_t, 96, SLOT(base, 0), SLOT(is_read_only, 40), SLOT(has_excluded_elements, 48),
               SLOT(get_element_count, 56), SLOT(get_elements, 64), SLOT(add_element, 80), SLOT(remove_elements, 88)),
        LAYOUT(cef_request_t, 216, SLOT(base, 0), SLOT(is_read_only, 40), SLOT(get_url, 48), SLOT(set_url, 56),
               SLOT(get_method, 64), SLOT(set_method, 72), SLOT(set_referrer, 80), SLOT(get_referrer_url, 88),
               SLOT(get_referrer_policy, 96), SLOT(get_post_data, 104), SLOT(get_header_map, 120),
               SLOT(set_header_map, 128), SLOT(get_header_by_name, 136), SLOT(set_header_by_name, 144), SLOT(set, 152),
               SLOT(get_flags, 160), SLOT(set_flags, 168), SLOT(get_first_party_for_cookies, 176),
               SLOT(set_first_party_for_cookies, 184), SLOT(get_resource_type, 192), SLOT(get_identifier, 208)),
        LAYOUT(cef_response_t, 176, SLOT(base, 0), SLOT(is_read_only, 40), SLOT(get_status, 64), SLOT(set_status, 72),
               SLOT(get_mime_type, 96), SLOT(set_mime_type, 104), SLOT(get_header_by_name, 128),
               SLOT(set_header_by_name, 136), SLOT(get_header_map, 144), SLOT(set_header_map, 152), SLOT(get_url, 160),
               SLOT(set_url, 168)),
        LAYOUT(cef_resource_handler_t, 96, SLOT(base, 0), SLOT(open, 40), SLOT(get_response_headers, 56),
               SLOT(skip, 64), SLOT(read, 72), SLOT(cancel, 88)),
        LAYOUT(cef_scheme_handler_factory_t, 48, SLOT(base, 0), SLOT(create, 40)),
        LAYOUT(cef_urlrequest_t, 96, SLOT(base, 0), SLOT(get_response, 72), SLOT(cancel, 88)),
        LAYOUT(cef_urlrequest_client_t, 80, SLOT(base, 0), SLOT(on_request_complete, 40), SLOT(on_upload_progress, 48),
               SLOT(on_download_progress, 56), SLOT(on_download_data, 64), SLOT(get_auth_credentials, 72)),
        LAYOUT(cef_preference_manager_t, 80, SLOT(base, 0), SLOT(set_preference, 72)),
        LAYOUT(cef_request_context_t, 224, SLOT(base, 0), SLOT(is_same, 80), SLOT(get_media_router, 216)),
        LAYOUT(cef_v8exception_t, 104, SLOT(base, 0), SLOT(get_message, 40), SLOT(get_end_column, 96)),
        LAYOUT(cef_v8value_t, 440, SLOT(base, 0), SLOT(is_valid, 40), SLOT(is_undefined, 48), SLOT(is_null, 56),
               SLOT(is_bool, 64), SLOT(is_int, 72), SLOT(is_uint, 80), SLOT(is_double, 88), SLOT(is_date, 96),
               SLOT(is_string, 104), SLOT(is_object, 112), SLOT(is_array, 120), SLOT(is_function, 136),
               SLOT(is_same, 152), SLOT(get_bool_value, 160), SLOT(get_int_value, 168), SLOT(get_double_value, 184),
               SLOT(get_string_value, 200), SLOT(get_value_bykey, 288), SLOT(get_value_byindex, 296),
               SLOT(get_array_length, 368), SLOT(execute_function_with_context, 416), SLOT(reject_promise, 432)),
        LAYOUT(cef_v8context_t, 112, SLOT(base, 0), SLOT(is_valid, 48), SLOT(get_browser, 56), SLOT(get_frame, 64),
               SLOT(get_global, 72), SLOT(enter, 80), SLOT(exit, 88), SLOT(is_same, 96), SLOT(eval, 104)),
        LAYOUT(cef_v8handler_t, 48, SLOT(base, 0), SLOT(execute, 40)),
        LAYOUT(cef_frame_t, 240, SLOT(base, 0), SLOT(is_valid, 40), SLOT(undo, 48), SLOT(redo, 56), SLOT(cut, 64),
               SLOT(copy, 72), SLOT(paste, 80), SLOT(del, 88), SLOT(select_all, 96), SLOT(load_url, 136),
               SLOT(is_main, 152), SLOT(is_focused, 160), SLOT(get_name, 168), SLOT(get_identifier, 176),
               SLOT(get_parent, 184), SLOT(get_url, 192), SLOT(get_browser, 200), SLOT(get_v8context, 208),
               SLOT(create_urlrequest, 224), SLOT(send_process_message, 232)),
        LAYOUT(cef_browser_t, 208, SLOT(base, 0), SLOT(is_valid, 40), SLOT(get_host, 48), SLOT(can_go_back, 56),
               SLOT(go_back, 64), SLOT(can_go_forward, 72), SLOT(go_forward, 80), SLOT(is_loading, 88),
               SLOT(reload, 96), SLOT(reload_ignore_cache, 104), SLOT(stop_load, 112), SLOT(get_identifier, 120),
               SLOT(is_same, 128), SLOT(is_popup, 136), SLOT(has_document, 144), SLOT(get_main_frame, 152),
               SLOT(get_focused_frame, 160), SLOT(get_frame_byident, 168), SLOT(get_frame, 176),
               SLOT(get_frame_count, 184), SLOT(get_frame_identifiers, 192), SLOT(get_frame_names, 200)),
        LAYOUT(cef_browser_host_t, 512, SLOT(base, 0), SLOT(get_browser, 40), SLOT(close_browser, 48),
               SLOT(try_close_browser, 56), SLOT(set_focus, 64), SLOT(get_window_handle, 72),
               SLOT(get_opener_window_handle, 80), SLOT(get_request_context, 104), SLOT(find, 168),
               SLOT(show_dev_tools, 184), SLOT(close_dev_tools, 192), SLOT(has_dev_tools, 200), SLOT(was_resized, 264),
               SLOT(was_hidden, 272), SLOT(notify_screen_info_changed, 280), SLOT(invalidate, 288),
               SLOT(send_key_event, 304), SLOT(send_mouse_click_event, 312), SLOT(send_mouse_move_event, 320),
               SLOT(send_mouse_wheel_event, 328), SLOT(send_capture_lost_event, 344),
               SLOT(notify_move_or_resize_started, 352), SLOT(is_audio_muted, 504)),
        LAYOUT(cef_menu_model_t, 488, SLOT(base, 0), SLOT(clear, 48), SLOT(add_separator, 64), SLOT(add_item, 72),
               SLOT(remove, 144), SLOT(get_type, 216), SLOT(set_font_list_at, 480)),
        LAYOUT(cef_context_menu_params_t, 200, SLOT(base, 0), SLOT(get_xcoord, 40), SLOT(get_ycoord, 48),
               SLOT(is_custom_menu, 192)),
        LAYOUT(cef_run_context_menu_callback_t, 56, SLOT(base, 0), SLOT(cont, 40), SLOT(cancel, 48)),
        LAYOUT(cef_context_menu_handler_t, 96, SLOT(base, 0), SLOT(on_before_context_menu, 40),
               SLOT(run_context_menu, 48), SLOT(on_context_menu_command, 56), SLOT(on_context_menu_dismissed, 64),
               SLOT(on_quick_menu_dismissed, 88)),
        LAYOUT(cef_display_handler_t, 128, SLOT(base, 0), SLOT(on_address_change, 40), SLOT(on_title_change, 48),
               SLOT(on_favicon_urlchange, 56), SLOT(on_console_message, 88), SLOT(on_cursor_change, 112),
               SLOT(on_media_access_change, 120)),
        LAYOUT(cef_jsdialog_handler_t, 72, SLOT(base, 0), SLOT(on_dialog_closed, 64)),
        LAYOUT(cef_keyboard_handler_t, 56, SLOT(base, 0), SLOT(on_pre_key_event, 40), SLOT(on_key_event, 48)),
        LAYOUT(cef_life_span_handler_t, 72, SLOT(base, 0), SLOT(on_before_popup, 40), SLOT(on_after_created, 48),
               SLOT(do_close, 56), SLOT(on_before_close, 64)),
        LAYOUT(cef_load_handler_t, 72, SLOT(base, 0), SLOT(on_loading_state_change, 40), SLOT(on_load_start, 48),
               SLOT(on_load_end, 56), SLOT(on_load_error, 64)),
        LAYOUT(cef_render_handler_t, 176, SLOT(base, 0), SLOT(get_accessibility_handler, 40),
               SLOT(get_root_screen_rect, 48), SLOT(get_view_rect, 56), SLOT(get_screen_point, 64),
               SLOT(get_screen_info, 72), SLOT(on_popup_show, 80), SLOT(on_popup_size, 88), SLOT(on_paint, 96),
               SLOT(on_virtual_keyboard_requested, 168)),
        LAYOUT(cef_resource_request_handler_t, 104, SLOT(base, 0), SLOT(get_cookie_access_filter, 40),
               SLOT(on_before_resource_load, 48), SLOT(get_resource_handler, 56), SLOT(on_resource_redirect, 64),
               SLOT(on_resource_response, 72), SLOT(on_resource_load_complete, 88), SLOT(on_protocol_execution, 96)),
        LAYOUT(cef_request_handler_t, 112, SLOT(base, 0), SLOT(on_before_browse, 40),
               SLOT(get_resource_request_handler, 56), SLOT(get_auth_credentials, 64), SLOT(on_certificate_error, 72),
               SLOT(on_render_process_terminated, 96), SLOT(on_document_available_in_main_frame, 104)),
        LAYOUT(cef_client_t, 192, SLOT(base, 0), SLOT(get_context_menu_handler, 56), SLOT(get_display_handler, 72),
               SLOT(get_jsdialog_handler, 128), SLOT(get_keyboard_handler, 136), SLOT(get_life_span_handler, 144),
               SLOT(get_load_handler, 152), SLOT(get_render_handler, 168), SLOT(get_request_handler, 176),
               SLOT(on_process_message_received, 184)),
        LAYOUT(cef_browser_process_handler_t, 80, SLOT(base, 0), SLOT(on_context_initialized, 48),
               SLOT(on_before_child_process_launch, 56), SLOT(on_schedule_message_pump_work, 64),
               SLOT(get_default_client, 72)),
        LAYOUT(cef_render_process_handler_t, 112, SLOT(base, 0), SLOT(on_web_kit_initialized, 40),
               SLOT(on_browser_created, 48), SLOT(get_load_handler, 64), SLOT(on_process_message_received, 104)),
        LAYOUT(cef_app_t, 80, SLOT(base, 0), SLOT(on_before_command_line_processing, 40),
               SLOT(get_browser_process_handler, 64), SLOT(get_render_process_handler, 72))};
    // The table is a function-local static, built on the first call and kept until the program
    // ends, so the returned reference stays good and the lambdas run only once.
    return table;
}

#undef LAYOUT
#undef SLOT

// Uses EXPECT rather than ASSERT, so one run reports every mismatch and the failures can be read
// as a pattern. A pointer inserted in the middle of a structure pushes the later slots up by 8,
// while the slots before it stay silent, so the first slot reported lies just behind the change.
// sizeof and offsetof need no live object, so no engine is started.
TEST(CefAbiTest, EveryStructureHasTheEnginesSizeAndSlotOffsets) {
    // Counts the comparisons made, passed or failed, for the floor checked after the loops.
    size_t checked = 0;
    for (const Layout &layout : Layouts()) {
        // When this fails but the listed slots of the same structure all pass, the change lies in
        // the last listed slot or behind it.
        EXPECT_EQ(layout.actualSize, layout.expectedSize) << "sizeof(" << layout.type << ")";
        for (const Slot &slot : layout.slots) {
            // The message needs the type as well as the member, because names such as base,
            // is_valid and copy occur in many structures.
            EXPECT_EQ(slot.actual, slot.expected) << layout.type << "." << slot.name;
            ++checked;
        }
    }
    // An empty table would pass the loops without comparing anything, so more than 400 slots are
    // demanded. This is a floor, not an exact count: adding entries needs no change here, while
    // cutting the table down to 400 slots or fewer fails.
    EXPECT_GT(checked, 400u);
}

// Code uses these constants by name, so they are checked apart from the table's sizeof results.
// The literals repeat the 440 and 288 expected there for cef_settings_t and
// cef_browser_settings_t, so a layout change has to be carried through both places.
TEST(CefAbiTest, SizeConstantsAndApiHashMatchTheLinuxRelease) {
    EXPECT_EQ(CEF_SETTINGS_SIZE, 440u);
    // The browser settings test expects this constant in the size field of the filled record, so
    // it must agree with the compiled struct.
    EXPECT_EQ(CEF_BROWSER_SETTINGS_SIZE, 288u);
    // The release's platform hash for Linux; the hash of the other platforms' builds describes other layouts
    // (the window record there carries styles and a menu).
    EXPECT_STREQ(CEF_API_HASH_EXPECTED, "e3e836b304098732708acf972e82fb6fcb2516a7");
}

} // namespace
