// The browser engine's C interface as the CEF back end uses it: reference-counted structures of function pointers
// that carry their size, UTF-16 strings, and the exported calls, resolved at run time from "libcef.so".
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// ---- Sizes the engine checks ----

constexpr size_t CEF_SETTINGS_SIZE = 440;
constexpr size_t CEF_BROWSER_SETTINGS_SIZE = 288;

// The interface revision this program is built for.
#define CEF_API_HASH_EXPECTED "c3f39d68cb97e87872a59a42c9255460ef4d7170"
#define CEF_VERSION_TEXT "109.1.18+gf1c41e4+chromium-109.0.5414.120"

// ---- Strings ----

typedef struct _cef_string_utf16_t {
    char16_t *str;
    size_t length;
    void (*dtor)(char16_t *str);
} cef_string_utf16_t;
typedef struct _cef_string_utf8_t {
    char *str;
    size_t length;
    void (*dtor)(char *str);
} cef_string_utf8_t;
typedef cef_string_utf16_t cef_string_t;
typedef cef_string_utf16_t *cef_string_userfree_t;
typedef struct _cef_string_list_opaque *cef_string_list_t;
typedef struct _cef_string_map_opaque *cef_string_map_t;
typedef struct _cef_string_multimap_opaque *cef_string_multimap_t;

// ---- Plain values ----

typedef enum { STATE_DEFAULT = 0, STATE_ENABLED, STATE_DISABLED } cef_state_t;
typedef enum {
    TID_UI = 0,
    TID_FILE_BACKGROUND,
    TID_FILE_USER_VISIBLE,
    TID_FILE_USER_BLOCKING,
    TID_PROCESS_LAUNCHER,
    TID_IO,
    TID_RENDERER,
} cef_thread_id_t;
typedef enum { PID_BROWSER = 0, PID_RENDERER } cef_process_id_t;
typedef enum {
    LOGSEVERITY_DEFAULT = 0,
    LOGSEVERITY_VERBOSE = 1,
    LOGSEVERITY_INFO,
    LOGSEVERITY_WARNING,
    LOGSEVERITY_ERROR,
    LOGSEVERITY_FATAL,
    LOGSEVERITY_DISABLE = 99,
} cef_log_severity_t;
typedef enum { KEYEVENT_RAWKEYDOWN = 0, KEYEVENT_KEYDOWN, KEYEVENT_KEYUP, KEYEVENT_CHAR } cef_key_event_type_t;
typedef enum { MBT_LEFT = 0, MBT_MIDDLE, MBT_RIGHT } cef_mouse_button_type_t;
typedef enum { PET_VIEW = 0, PET_POPUP } cef_paint_element_type_t;
typedef enum {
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
typedef enum {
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
typedef enum { PDE_TYPE_EMPTY = 0, PDE_TYPE_BYTES, PDE_TYPE_FILE } cef_postdataelement_type_t;
typedef enum {
    RT_MAIN_FRAME = 0,
    RT_SUB_FRAME = 1,
    RT_XHR = 13,
} cef_resource_type_t;
typedef enum {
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
typedef enum {
    ERR_NONE = 0,
    ERR_FAILED = -2,
    ERR_ABORTED = -3,
    ERR_REQUEST_RANGE_NOT_SATISFIABLE = -328
} cef_errorcode_t;
typedef enum {
    UR_UNKNOWN = 0,
    UR_SUCCESS,
    UR_IO_PENDING,
    UR_CANCELED,
    UR_FAILED,
} cef_urlrequest_status_t;
typedef enum { REFERRER_POLICY_DEFAULT = 0 } cef_referrer_policy_t;
typedef enum {
    TS_ABNORMAL_TERMINATION = 0,
    TS_PROCESS_WAS_KILLED,
    TS_PROCESS_CRASHED,
    TS_PROCESS_OOM
} cef_termination_status_t;
typedef enum { JSDIALOGTYPE_ALERT = 0, JSDIALOGTYPE_CONFIRM, JSDIALOGTYPE_PROMPT } cef_jsdialog_type_t;
typedef enum { LOGSEVERITY_CONSOLE_DEFAULT = 0 } cef_console_severity_t;
typedef enum { CT_POINTER = 0 } cef_cursor_type_t;
typedef enum { TT_LINK = 0 } cef_transition_type_t;
typedef enum { WOD_UNKNOWN = 0 } cef_window_open_disposition_t;

typedef struct _cef_rect_t {
    int x, y, width, height;
} cef_rect_t;
typedef struct _cef_point_t {
    int x, y;
} cef_point_t;
typedef struct _cef_size_t {
    int width, height;
} cef_size_t;
typedef struct _cef_screen_info_t {
    float device_scale_factor;
    int depth;
    int depth_per_component;
    int is_monochrome;
    cef_rect_t rect;
    cef_rect_t available_rect;
} cef_screen_info_t;
typedef struct _cef_cursor_info_t {
    cef_point_t hotspot;
    float image_scale_factor;
    void *buffer;
    cef_size_t size;
} cef_cursor_info_t;
typedef struct _cef_key_event_t {
    cef_key_event_type_t type;
    uint32_t modifiers;
    int windows_key_code;
    int native_key_code;
    int is_system_key;
    char16_t character;
    char16_t unmodified_character;
    int focus_on_editable_field;
} cef_key_event_t;
typedef struct _cef_mouse_event_t {
    int x;
    int y;
    uint32_t modifiers;
} cef_mouse_event_t;
typedef struct _cef_main_args_t {
    int argc;
    char **argv;
} cef_main_args_t;
typedef void *cef_window_handle_t;

typedef struct _cef_window_info_t {
    cef_string_t window_name;
    cef_rect_t bounds;
    uint32_t ex_style;
    uint32_t style;
    cef_window_handle_t parent_window;
    void *menu;
    int windowless_rendering_enabled;
    int shared_texture_enabled;
    int external_begin_frame_enabled;
    cef_window_handle_t window;
} cef_window_info_t;

typedef struct _cef_settings_t {
    size_t size;
    int no_sandbox;
    cef_string_t browser_subprocess_path;
    cef_string_t framework_dir_path;
    cef_string_t main_bundle_path;
    int chrome_runtime;
    int multi_threaded_message_loop;
    int external_message_pump;
    int windowless_rendering_enabled;
    int command_line_args_disabled;
    cef_string_t cache_path;
    cef_string_t root_cache_path;
    cef_string_t user_data_path;
    int persist_session_cookies;
    int persist_user_preferences;
    cef_string_t user_agent;
    cef_string_t user_agent_product;
    cef_string_t locale;
    cef_string_t log_file;
    cef_log_severity_t log_severity;
    cef_string_t javascript_flags;
    cef_string_t resources_dir_path;
    cef_string_t locales_dir_path;
    int pack_loading_disabled;
    int remote_debugging_port;
    int uncaught_exception_stack_size;
    uint32_t background_color;
    cef_string_t accept_language_list;
    cef_string_t cookieable_schemes_list;
    int cookieable_schemes_exclude_defaults;
    uint8_t reserved[4];
} cef_settings_t;
static_assert(sizeof(cef_settings_t) == CEF_SETTINGS_SIZE, "the engine's settings record");

typedef struct _cef_browser_settings_t {
    size_t size;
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
    uint32_t background_color;
    cef_string_t accept_language_list;
    cef_state_t chrome_status_bubble;
    uint8_t reserved[4];
} cef_browser_settings_t;
static_assert(sizeof(cef_browser_settings_t) == CEF_BROWSER_SETTINGS_SIZE, "the engine's browser settings record");

// ---- Reference-counted structures ----

typedef struct _cef_base_ref_counted_t {
    size_t size;
    void (*add_ref)(struct _cef_base_ref_counted_t *self);
    int (*release)(struct _cef_base_ref_counted_t *self);
    int (*has_one_ref)(struct _cef_base_ref_counted_t *self);
    int (*has_at_least_one_ref)(struct _cef_base_ref_counted_t *self);
} cef_base_ref_counted_t;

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

typedef struct _cef_dictionary_value_t {
    cef_base_ref_counted_t base;
} cef_dictionary_value_t;
typedef struct _cef_sslinfo_t {
    cef_base_ref_counted_t base;
} cef_sslinfo_t;
typedef struct _cef_navigation_entry_t {
    cef_base_ref_counted_t base;
} cef_navigation_entry_t;
typedef struct _cef_popup_features_t {
    int x, xSet, y, ySet, width, widthSet, height, heightSet;
    int menuBarVisible, statusBarVisible, toolBarVisible, scrollbarsVisible;
} cef_popup_features_t;

typedef struct _cef_callback_t {
    cef_base_ref_counted_t base;
    void (*cont)(struct _cef_callback_t *self);
    void (*cancel)(struct _cef_callback_t *self);
} cef_callback_t;
typedef struct _cef_resource_read_callback_t {
    cef_base_ref_counted_t base;
    void (*cont)(struct _cef_resource_read_callback_t *self, int bytes_read);
} cef_resource_read_callback_t;
typedef struct _cef_resource_skip_callback_t {
    cef_base_ref_counted_t base;
    void (*cont)(struct _cef_resource_skip_callback_t *self, int64_t bytes_skipped);
} cef_resource_skip_callback_t;
typedef struct _cef_auth_callback_t {
    cef_base_ref_counted_t base;
    void (*cont)(struct _cef_auth_callback_t *self, const cef_string_t *username, const cef_string_t *password);
    void (*cancel)(struct _cef_auth_callback_t *self);
} cef_auth_callback_t;
typedef struct _cef_jsdialog_callback_t {
    cef_base_ref_counted_t base;
    void (*cont)(struct _cef_jsdialog_callback_t *self, int success, const cef_string_t *user_input);
} cef_jsdialog_callback_t;

typedef struct _cef_task_t {
    cef_base_ref_counted_t base;
    void (*execute)(struct _cef_task_t *self);
} cef_task_t;

typedef struct _cef_command_line_t {
    cef_base_ref_counted_t base;
    int (*is_valid)(struct _cef_command_line_t *self);
    int (*is_read_only)(struct _cef_command_line_t *self);
    struct _cef_command_line_t *(*copy)(struct _cef_command_line_t *self);
    void (*init_from_argv)(struct _cef_command_line_t *self, int argc, const char *const *argv);
    void (*init_from_string)(struct _cef_command_line_t *self, const cef_string_t *command_line);
    void (*reset)(struct _cef_command_line_t *self);
    void (*get_argv)(struct _cef_command_line_t *self, cef_string_list_t argv);
    cef_string_userfree_t (*get_command_line_string)(struct _cef_command_line_t *self);
    cef_string_userfree_t (*get_program)(struct _cef_command_line_t *self);
    void (*set_program)(struct _cef_command_line_t *self, const cef_string_t *program);
    int (*has_switches)(struct _cef_command_line_t *self);
    int (*has_switch)(struct _cef_command_line_t *self, const cef_string_t *name);
    cef_string_userfree_t (*get_switch_value)(struct _cef_command_line_t *self, const cef_string_t *name);
    void (*get_switches)(struct _cef_command_line_t *self, cef_string_map_t switches);
    void (*append_switch)(struct _cef_command_line_t *self, const cef_string_t *name);
    void (*append_switch_with_value)(struct _cef_command_line_t *self, const cef_string_t *name,
                                     const cef_string_t *value);
    int (*has_arguments)(struct _cef_command_line_t *self);
    void (*get_arguments)(struct _cef_command_line_t *self, cef_string_list_t arguments);
    void (*append_argument)(struct _cef_command_line_t *self, const cef_string_t *argument);
    void (*prepend_wrapper)(struct _cef_command_line_t *self, const cef_string_t *wrapper);
} cef_command_line_t;

typedef struct _cef_list_value_t {
    cef_base_ref_counted_t base;
    int (*is_valid)(struct _cef_list_value_t *self);
    int (*is_owned)(struct _cef_list_value_t *self);
    int (*is_read_only)(struct _cef_list_value_t *self);
    struct _cef_list_value_t *(*copy)(struct _cef_list_value_t *self);
    int (*set_size)(struct _cef_list_value_t *self, size_t size);
    size_t (*get_size)(struct _cef_list_value_t *self);
    int (*clear)(struct _cef_list_value_t *self);
    int (*remove)(struct _cef_list_value_t *self, size_t index);
    cef_value_type_t (*get_type)(struct _cef_list_value_t *self, size_t index);
    int (*get_bool)(struct _cef_list_value_t *self, size_t index);
    int (*get_int)(struct _cef_list_value_t *self, size_t index);
    double (*get_double)(struct _cef_list_value_t *self, size_t index);
    cef_string_userfree_t (*get_string)(struct _cef_list_value_t *self, size_t index);
    int (*set_null)(struct _cef_list_value_t *self, size_t index);
    int (*set_bool)(struct _cef_list_value_t *self, size_t index, int value);
    int (*set_int)(struct _cef_list_value_t *self, size_t index, int value);
    int (*set_double)(struct _cef_list_value_t *self, size_t index, double value);
    int (*set_string)(struct _cef_list_value_t *self, size_t index, const cef_string_t *value);
} cef_list_value_t;

typedef struct _cef_process_message_t {
    cef_base_ref_counted_t base;
    int (*is_valid)(struct _cef_process_message_t *self);
    int (*is_read_only)(struct _cef_process_message_t *self);
    struct _cef_process_message_t *(*copy)(struct _cef_process_message_t *self);
    cef_string_userfree_t (*get_name)(struct _cef_process_message_t *self);
    cef_list_value_t *(*get_argument_list)(struct _cef_process_message_t *self);
} cef_process_message_t;

typedef struct _cef_post_data_element_t {
    cef_base_ref_counted_t base;
    int (*is_read_only)(struct _cef_post_data_element_t *self);
    void (*set_to_empty)(struct _cef_post_data_element_t *self);
    void (*set_to_file)(struct _cef_post_data_element_t *self, const cef_string_t *fileName);
    void (*set_to_bytes)(struct _cef_post_data_element_t *self, size_t size, const void *bytes);
    cef_postdataelement_type_t (*get_type)(struct _cef_post_data_element_t *self);
    cef_string_userfree_t (*get_file)(struct _cef_post_data_element_t *self);
    size_t (*get_bytes_count)(struct _cef_post_data_element_t *self);
    size_t (*get_bytes)(struct _cef_post_data_element_t *self, size_t size, void *bytes);
} cef_post_data_element_t;

typedef struct _cef_post_data_t {
    cef_base_ref_counted_t base;
    int (*is_read_only)(struct _cef_post_data_t *self);
    int (*has_excluded_elements)(struct _cef_post_data_t *self);
    size_t (*get_element_count)(struct _cef_post_data_t *self);
    void (*get_elements)(struct _cef_post_data_t *self, size_t *elementsCount, cef_post_data_element_t **elements);
    int (*remove_element)(struct _cef_post_data_t *self, cef_post_data_element_t *element);
    int (*add_element)(struct _cef_post_data_t *self, cef_post_data_element_t *element);
    void (*remove_elements)(struct _cef_post_data_t *self);
} cef_post_data_t;

typedef struct _cef_request_t {
    cef_base_ref_counted_t base;
    int (*is_read_only)(struct _cef_request_t *self);
    cef_string_userfree_t (*get_url)(struct _cef_request_t *self);
    void (*set_url)(struct _cef_request_t *self, const cef_string_t *url);
    cef_string_userfree_t (*get_method)(struct _cef_request_t *self);
    void (*set_method)(struct _cef_request_t *self, const cef_string_t *method);
    void (*set_referrer)(struct _cef_request_t *self, const cef_string_t *referrer_url, cef_referrer_policy_t policy);
    cef_string_userfree_t (*get_referrer_url)(struct _cef_request_t *self);
    cef_referrer_policy_t (*get_referrer_policy)(struct _cef_request_t *self);
    cef_post_data_t *(*get_post_data)(struct _cef_request_t *self);
    void (*set_post_data)(struct _cef_request_t *self, cef_post_data_t *postData);
    void (*get_header_map)(struct _cef_request_t *self, cef_string_multimap_t headerMap);
    void (*set_header_map)(struct _cef_request_t *self, cef_string_multimap_t headerMap);
    cef_string_userfree_t (*get_header_by_name)(struct _cef_request_t *self, const cef_string_t *name);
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
    uint64_t (*get_identifier)(struct _cef_request_t *self);
} cef_request_t;

typedef struct _cef_response_t {
    cef_base_ref_counted_t base;
    int (*is_read_only)(struct _cef_response_t *self);
    cef_errorcode_t (*get_error)(struct _cef_response_t *self);
    void (*set_error)(struct _cef_response_t *self, cef_errorcode_t error);
    int (*get_status)(struct _cef_response_t *self);
    void (*set_status)(struct _cef_response_t *self, int status);
    cef_string_userfree_t (*get_status_text)(struct _cef_response_t *self);
    void (*set_status_text)(struct _cef_response_t *self, const cef_string_t *statusText);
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

typedef struct _cef_resource_handler_t {
    cef_base_ref_counted_t base;
    int (*open)(struct _cef_resource_handler_t *self, cef_request_t *request, int *handle_request,
                cef_callback_t *callback);
    int (*process_request)(struct _cef_resource_handler_t *self, cef_request_t *request, cef_callback_t *callback);
    void (*get_response_headers)(struct _cef_resource_handler_t *self, cef_response_t *response,
                                 int64_t *response_length, cef_string_t *redirectUrl);
    int (*skip)(struct _cef_resource_handler_t *self, int64_t bytes_to_skip, int64_t *bytes_skipped,
                cef_resource_skip_callback_t *callback);
    int (*read)(struct _cef_resource_handler_t *self, void *data_out, int bytes_to_read, int *bytes_read,
                cef_resource_read_callback_t *callback);
    int (*read_response)(struct _cef_resource_handler_t *self, void *data_out, int bytes_to_read, int *bytes_read,
                         cef_callback_t *callback);
    void (*cancel)(struct _cef_resource_handler_t *self);
} cef_resource_handler_t;

typedef struct _cef_scheme_handler_factory_t {
    cef_base_ref_counted_t base;
    cef_resource_handler_t *(*create)(struct _cef_scheme_handler_factory_t *self, struct _cef_browser_t *browser,
                                      struct _cef_frame_t *frame, const cef_string_t *scheme_name,
                                      cef_request_t *request);
} cef_scheme_handler_factory_t;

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

typedef struct _cef_urlrequest_client_t {
    cef_base_ref_counted_t base;
    void (*on_request_complete)(struct _cef_urlrequest_client_t *self, cef_urlrequest_t *request);
    void (*on_upload_progress)(struct _cef_urlrequest_client_t *self, cef_urlrequest_t *request, int64_t current,
                               int64_t total);
    void (*on_download_progress)(struct _cef_urlrequest_client_t *self, cef_urlrequest_t *request, int64_t current,
                                 int64_t total);
    void (*on_download_data)(struct _cef_urlrequest_client_t *self, cef_urlrequest_t *request, const void *data,
                             size_t data_length);
    int (*get_auth_credentials)(struct _cef_urlrequest_client_t *self, int isProxy, const cef_string_t *host, int port,
                                const cef_string_t *realm, const cef_string_t *scheme, cef_auth_callback_t *callback);
} cef_urlrequest_client_t;

typedef struct _cef_request_context_t {
    cef_base_ref_counted_t base;
} cef_request_context_t;

// ---- Script values (render process) ----

typedef struct _cef_v8exception_t {
    cef_base_ref_counted_t base;
    cef_string_userfree_t (*get_message)(struct _cef_v8exception_t *self);
} cef_v8exception_t;

typedef struct _cef_v8value_t {
    cef_base_ref_counted_t base;
    int (*is_valid)(struct _cef_v8value_t *self);
    int (*is_undefined)(struct _cef_v8value_t *self);
    int (*is_null)(struct _cef_v8value_t *self);
    int (*is_bool)(struct _cef_v8value_t *self);
    int (*is_int)(struct _cef_v8value_t *self);
    int (*is_uint)(struct _cef_v8value_t *self);
    int (*is_double)(struct _cef_v8value_t *self);
    int (*is_date)(struct _cef_v8value_t *self);
    int (*is_string)(struct _cef_v8value_t *self);
    int (*is_object)(struct _cef_v8value_t *self);
    int (*is_array)(struct _cef_v8value_t *self);
    int (*is_function)(struct _cef_v8value_t *self);
    int (*get_bool_value)(struct _cef_v8value_t *self);
    int32_t (*get_int_value)(struct _cef_v8value_t *self);
    double (*get_double_value)(struct _cef_v8value_t *self);
    cef_string_userfree_t (*get_string_value)(struct _cef_v8value_t *self);
    struct _cef_v8value_t *(*get_value_bykey)(struct _cef_v8value_t *self, const cef_string_t *key);
    struct _cef_v8value_t *(*get_value_byindex)(struct _cef_v8value_t *self, int index);
    int (*get_array_length)(struct _cef_v8value_t *self);
    struct _cef_v8value_t *(*execute_function_with_context)(struct _cef_v8value_t *self,
                                                            struct _cef_v8context_t *context,
                                                            struct _cef_v8value_t *object, size_t argumentsCount,
                                                            struct _cef_v8value_t *const *arguments);
} cef_v8value_t;

typedef struct _cef_v8context_t {
    cef_base_ref_counted_t base;
    int (*is_valid)(struct _cef_v8context_t *self);
    struct _cef_browser_t *(*get_browser)(struct _cef_v8context_t *self);
    struct _cef_frame_t *(*get_frame)(struct _cef_v8context_t *self);
    cef_v8value_t *(*get_global)(struct _cef_v8context_t *self);
    int (*enter)(struct _cef_v8context_t *self);
    int (*exit)(struct _cef_v8context_t *self);
    int (*eval)(struct _cef_v8context_t *self, const cef_string_t *code, const cef_string_t *script_url, int start_line,
                cef_v8value_t **retval, cef_v8exception_t **exception);
} cef_v8context_t;

typedef struct _cef_v8handler_t {
    cef_base_ref_counted_t base;
    int (*execute)(struct _cef_v8handler_t *self, const cef_string_t *name, cef_v8value_t *object,
                   size_t argumentsCount, cef_v8value_t *const *arguments, cef_v8value_t **retval,
                   cef_string_t *exception);
} cef_v8handler_t;

// ---- Browsers and frames ----

typedef struct _cef_frame_t {
    cef_base_ref_counted_t base;
    int (*is_valid)(struct _cef_frame_t *self);
    void (*undo)(struct _cef_frame_t *self);
    void (*redo)(struct _cef_frame_t *self);
    void (*cut)(struct _cef_frame_t *self);
    void (*copy)(struct _cef_frame_t *self);
    void (*paste)(struct _cef_frame_t *self);
    void (*del)(struct _cef_frame_t *self);
    void (*select_all)(struct _cef_frame_t *self);
    void (*load_request)(struct _cef_frame_t *self, cef_request_t *request);
    void (*load_url)(struct _cef_frame_t *self, const cef_string_t *url);
    void (*execute_java_script)(struct _cef_frame_t *self, const cef_string_t *code, const cef_string_t *script_url,
                                int start_line);
    int (*is_main)(struct _cef_frame_t *self);
    int (*is_focused)(struct _cef_frame_t *self);
    cef_string_userfree_t (*get_name)(struct _cef_frame_t *self);
    int64_t (*get_identifier)(struct _cef_frame_t *self);
    struct _cef_frame_t *(*get_parent)(struct _cef_frame_t *self);
    cef_string_userfree_t (*get_url)(struct _cef_frame_t *self);
    struct _cef_browser_t *(*get_browser)(struct _cef_frame_t *self);
    cef_v8context_t *(*get_v8context)(struct _cef_frame_t *self);
    cef_urlrequest_t *(*create_urlrequest)(struct _cef_frame_t *self, cef_request_t *request,
                                           cef_urlrequest_client_t *client);
    void (*send_process_message)(struct _cef_frame_t *self, cef_process_id_t target_process,
                                 cef_process_message_t *message);
} cef_frame_t;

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
    void (*stop_load)(struct _cef_browser_t *self);
    int (*get_identifier)(struct _cef_browser_t *self);
    int (*is_same)(struct _cef_browser_t *self, struct _cef_browser_t *that);
    int (*is_popup)(struct _cef_browser_t *self);
    int (*has_document)(struct _cef_browser_t *self);
    cef_frame_t *(*get_main_frame)(struct _cef_browser_t *self);
    cef_frame_t *(*get_focused_frame)(struct _cef_browser_t *self);
} cef_browser_t;

typedef struct _cef_browser_host_t {
    cef_base_ref_counted_t base;
    cef_browser_t *(*get_browser)(struct _cef_browser_host_t *self);
    void (*close_browser)(struct _cef_browser_host_t *self, int force_close);
    int (*try_close_browser)(struct _cef_browser_host_t *self);
    void (*set_focus)(struct _cef_browser_host_t *self, int focus);
    cef_window_handle_t (*get_window_handle)(struct _cef_browser_host_t *self);
    cef_window_handle_t (*get_opener_window_handle)(struct _cef_browser_host_t *self);
    struct _cef_client_t *(*get_client)(struct _cef_browser_host_t *self);
    cef_request_context_t *(*get_request_context)(struct _cef_browser_host_t *self);
    double (*get_zoom_level)(struct _cef_browser_host_t *self);
    void (*set_zoom_level)(struct _cef_browser_host_t *self, double zoomLevel);
    void (*show_dev_tools)(struct _cef_browser_host_t *self, const cef_window_info_t *windowInfo,
                           struct _cef_client_t *client, const cef_browser_settings_t *settings,
                           const cef_point_t *inspect_element_at);
    void (*close_dev_tools)(struct _cef_browser_host_t *self);
    int (*has_dev_tools)(struct _cef_browser_host_t *self);
    int (*is_window_rendering_disabled)(struct _cef_browser_host_t *self);
    void (*was_resized)(struct _cef_browser_host_t *self);
    void (*was_hidden)(struct _cef_browser_host_t *self, int hidden);
    void (*notify_screen_info_changed)(struct _cef_browser_host_t *self);
    void (*invalidate)(struct _cef_browser_host_t *self, cef_paint_element_type_t type);
    void (*send_key_event)(struct _cef_browser_host_t *self, const cef_key_event_t *event);
    void (*send_mouse_click_event)(struct _cef_browser_host_t *self, const cef_mouse_event_t *event,
                                   cef_mouse_button_type_t type, int mouseUp, int clickCount);
    void (*send_mouse_move_event)(struct _cef_browser_host_t *self, const cef_mouse_event_t *event, int mouseLeave);
    void (*send_mouse_wheel_event)(struct _cef_browser_host_t *self, const cef_mouse_event_t *event, int deltaX,
                                   int deltaY);
    void (*send_capture_lost_event)(struct _cef_browser_host_t *self);
    void (*notify_move_or_resize_started)(struct _cef_browser_host_t *self);
} cef_browser_host_t;

// ---- Handlers a client offers ----

typedef struct _cef_menu_model_t {
    cef_base_ref_counted_t base;
    int (*clear)(struct _cef_menu_model_t *self);
    size_t (*get_count)(struct _cef_menu_model_t *self);
    int (*add_item)(struct _cef_menu_model_t *self, int command_id, const cef_string_t *label);
    int (*add_separator)(struct _cef_menu_model_t *self);
} cef_menu_model_t;
typedef struct _cef_context_menu_params_t {
    cef_base_ref_counted_t base;
    int (*get_xcoord)(struct _cef_context_menu_params_t *self);
    int (*get_ycoord)(struct _cef_context_menu_params_t *self);
    int (*get_type_flags)(struct _cef_context_menu_params_t *self);
    int (*is_editable)(struct _cef_context_menu_params_t *self);
} cef_context_menu_params_t;
typedef struct _cef_run_context_menu_callback_t {
    cef_base_ref_counted_t base;
    void (*cont)(struct _cef_run_context_menu_callback_t *self, int command_id, int event_flags);
    void (*cancel)(struct _cef_run_context_menu_callback_t *self);
} cef_run_context_menu_callback_t;

typedef struct _cef_context_menu_handler_t {
    cef_base_ref_counted_t base;
    void (*on_before_context_menu)(struct _cef_context_menu_handler_t *self, cef_browser_t *browser, cef_frame_t *frame,
                                   cef_context_menu_params_t *params, cef_menu_model_t *model);
    int (*run_context_menu)(struct _cef_context_menu_handler_t *self, cef_browser_t *browser, cef_frame_t *frame,
                            cef_context_menu_params_t *params, cef_menu_model_t *model,
                            cef_run_context_menu_callback_t *callback);
    int (*on_context_menu_command)(struct _cef_context_menu_handler_t *self, cef_browser_t *browser, cef_frame_t *frame,
                                   cef_context_menu_params_t *params, int command_id, int event_flags);
    void (*on_context_menu_dismissed)(struct _cef_context_menu_handler_t *self, cef_browser_t *browser,
                                      cef_frame_t *frame);
} cef_context_menu_handler_t;

typedef struct _cef_display_handler_t {
    cef_base_ref_counted_t base;
    void (*on_address_change)(struct _cef_display_handler_t *self, cef_browser_t *browser, cef_frame_t *frame,
                              const cef_string_t *url);
    void (*on_title_change)(struct _cef_display_handler_t *self, cef_browser_t *browser, const cef_string_t *title);
    void (*on_favicon_urlchange)(struct _cef_display_handler_t *self, cef_browser_t *browser,
                                 cef_string_list_t icon_urls);
    int (*on_console_message)(struct _cef_display_handler_t *self, cef_browser_t *browser, cef_console_severity_t level,
                              const cef_string_t *message, const cef_string_t *source, int line);
    int (*on_cursor_change)(struct _cef_display_handler_t *self, cef_browser_t *browser, void *cursor,
                            cef_cursor_type_t type, const cef_cursor_info_t *custom_cursor_info);
} cef_display_handler_t;

typedef struct _cef_jsdialog_handler_t {
    cef_base_ref_counted_t base;
    int (*on_jsdialog)(struct _cef_jsdialog_handler_t *self, cef_browser_t *browser, const cef_string_t *origin_url,
                       cef_jsdialog_type_t dialog_type, const cef_string_t *message_text,
                       const cef_string_t *default_prompt_text, cef_jsdialog_callback_t *callback,
                       int *suppress_message);
} cef_jsdialog_handler_t;

typedef struct _cef_keyboard_handler_t {
    cef_base_ref_counted_t base;
    int (*on_pre_key_event)(struct _cef_keyboard_handler_t *self, cef_browser_t *browser, const cef_key_event_t *event,
                            void *os_event, int *is_keyboard_shortcut);
    int (*on_key_event)(struct _cef_keyboard_handler_t *self, cef_browser_t *browser, const cef_key_event_t *event,
                        void *os_event);
} cef_keyboard_handler_t;

typedef struct _cef_life_span_handler_t {
    cef_base_ref_counted_t base;
    int (*on_before_popup)(struct _cef_life_span_handler_t *self, cef_browser_t *browser, cef_frame_t *frame,
                           const cef_string_t *target_url, const cef_string_t *target_frame_name,
                           cef_window_open_disposition_t target_disposition, int user_gesture,
                           const cef_popup_features_t *popupFeatures, cef_window_info_t *windowInfo,
                           struct _cef_client_t **client, cef_browser_settings_t *settings,
                           cef_dictionary_value_t **extra_info, int *no_javascript_access);
    void (*on_after_created)(struct _cef_life_span_handler_t *self, cef_browser_t *browser);
    int (*do_close)(struct _cef_life_span_handler_t *self, cef_browser_t *browser);
    void (*on_before_close)(struct _cef_life_span_handler_t *self, cef_browser_t *browser);
} cef_life_span_handler_t;

typedef struct _cef_load_handler_t {
    cef_base_ref_counted_t base;
    void (*on_loading_state_change)(struct _cef_load_handler_t *self, cef_browser_t *browser, int isLoading,
                                    int canGoBack, int canGoForward);
    void (*on_load_start)(struct _cef_load_handler_t *self, cef_browser_t *browser, cef_frame_t *frame,
                          cef_transition_type_t transition_type);
    void (*on_load_end)(struct _cef_load_handler_t *self, cef_browser_t *browser, cef_frame_t *frame,
                        int httpStatusCode);
    void (*on_load_error)(struct _cef_load_handler_t *self, cef_browser_t *browser, cef_frame_t *frame,
                          cef_errorcode_t errorCode, const cef_string_t *errorText, const cef_string_t *failedUrl);
} cef_load_handler_t;

typedef struct _cef_render_handler_t {
    cef_base_ref_counted_t base;
    void *(*get_accessibility_handler)(struct _cef_render_handler_t *self);
    int (*get_root_screen_rect)(struct _cef_render_handler_t *self, cef_browser_t *browser, cef_rect_t *rect);
    void (*get_view_rect)(struct _cef_render_handler_t *self, cef_browser_t *browser, cef_rect_t *rect);
    int (*get_screen_point)(struct _cef_render_handler_t *self, cef_browser_t *browser, int viewX, int viewY,
                            int *screenX, int *screenY);
    int (*get_screen_info)(struct _cef_render_handler_t *self, cef_browser_t *browser, cef_screen_info_t *screen_info);
    void (*on_popup_show)(struct _cef_render_handler_t *self, cef_browser_t *browser, int show);
    void (*on_popup_size)(struct _cef_render_handler_t *self, cef_browser_t *browser, const cef_rect_t *rect);
    void (*on_paint)(struct _cef_render_handler_t *self, cef_browser_t *browser, cef_paint_element_type_t type,
                     size_t dirtyRectsCount, const cef_rect_t *dirtyRects, const void *buffer, int width, int height);
} cef_render_handler_t;

typedef struct _cef_resource_request_handler_t {
    cef_base_ref_counted_t base;
    void *(*get_cookie_access_filter)(struct _cef_resource_request_handler_t *self, cef_browser_t *browser,
                                      cef_frame_t *frame, cef_request_t *request);
    int (*on_before_resource_load)(struct _cef_resource_request_handler_t *self, cef_browser_t *browser,
                                   cef_frame_t *frame, cef_request_t *request, cef_callback_t *callback);
    cef_resource_handler_t *(*get_resource_handler)(struct _cef_resource_request_handler_t *self,
                                                    cef_browser_t *browser, cef_frame_t *frame, cef_request_t *request);
    void (*on_resource_redirect)(struct _cef_resource_request_handler_t *self, cef_browser_t *browser,
                                 cef_frame_t *frame, cef_request_t *request, cef_response_t *response,
                                 cef_string_t *new_url);
    int (*on_resource_response)(struct _cef_resource_request_handler_t *self, cef_browser_t *browser,
                                cef_frame_t *frame, cef_request_t *request, cef_response_t *response);
    void (*on_resource_load_complete)(struct _cef_resource_request_handler_t *self, cef_browser_t *browser,
                                      cef_frame_t *frame, cef_request_t *request, cef_response_t *response,
                                      cef_urlrequest_status_t status, int64_t received_content_length);
} cef_resource_request_handler_t;

typedef struct _cef_request_handler_t {
    cef_base_ref_counted_t base;
    int (*on_before_browse)(struct _cef_request_handler_t *self, cef_browser_t *browser, cef_frame_t *frame,
                            cef_request_t *request, int user_gesture, int is_redirect);
    cef_resource_request_handler_t *(*get_resource_request_handler)(
        struct _cef_request_handler_t *self, cef_browser_t *browser, cef_frame_t *frame, cef_request_t *request,
        int is_navigation, int is_download, const cef_string_t *request_initiator, int *disable_default_handling);
    int (*get_auth_credentials)(struct _cef_request_handler_t *self, cef_browser_t *browser,
                                const cef_string_t *origin_url, int isProxy, const cef_string_t *host, int port,
                                const cef_string_t *realm, const cef_string_t *scheme, cef_auth_callback_t *callback);
    int (*on_certificate_error)(struct _cef_request_handler_t *self, cef_browser_t *browser, cef_errorcode_t cert_error,
                                const cef_string_t *request_url, cef_sslinfo_t *ssl_info, cef_callback_t *callback);
    void (*on_render_process_terminated)(struct _cef_request_handler_t *self, cef_browser_t *browser,
                                         cef_termination_status_t status);
} cef_request_handler_t;

typedef struct _cef_client_t {
    cef_base_ref_counted_t base;
    cef_context_menu_handler_t *(*get_context_menu_handler)(struct _cef_client_t *self);
    cef_display_handler_t *(*get_display_handler)(struct _cef_client_t *self);
    cef_jsdialog_handler_t *(*get_jsdialog_handler)(struct _cef_client_t *self);
    cef_keyboard_handler_t *(*get_keyboard_handler)(struct _cef_client_t *self);
    cef_life_span_handler_t *(*get_life_span_handler)(struct _cef_client_t *self);
    cef_load_handler_t *(*get_load_handler)(struct _cef_client_t *self);
    cef_render_handler_t *(*get_render_handler)(struct _cef_client_t *self);
    cef_request_handler_t *(*get_request_handler)(struct _cef_client_t *self);
    int (*on_process_message_received)(struct _cef_client_t *self, cef_browser_t *browser, cef_frame_t *frame,
                                       cef_process_id_t source_process, cef_process_message_t *message);
} cef_client_t;

// ---- The application and its process handlers ----

typedef struct _cef_browser_process_handler_t {
    cef_base_ref_counted_t base;
    void (*on_context_initialized)(struct _cef_browser_process_handler_t *self);
    void (*on_before_child_process_launch)(struct _cef_browser_process_handler_t *self,
                                           cef_command_line_t *command_line);
} cef_browser_process_handler_t;

typedef struct _cef_render_process_handler_t {
    cef_base_ref_counted_t base;
    void (*on_web_kit_initialized)(struct _cef_render_process_handler_t *self);
    void (*on_browser_created)(struct _cef_render_process_handler_t *self, cef_browser_t *browser,
                               cef_dictionary_value_t *extra_info);
    void (*on_browser_destroyed)(struct _cef_render_process_handler_t *self, cef_browser_t *browser);
    void (*on_context_created)(struct _cef_render_process_handler_t *self, cef_browser_t *browser, cef_frame_t *frame,
                               cef_v8context_t *context);
    void (*on_context_released)(struct _cef_render_process_handler_t *self, cef_browser_t *browser, cef_frame_t *frame,
                                cef_v8context_t *context);
    int (*on_process_message_received)(struct _cef_render_process_handler_t *self, cef_browser_t *browser,
                                       cef_frame_t *frame, cef_process_id_t source_process,
                                       cef_process_message_t *message);
} cef_render_process_handler_t;

typedef struct _cef_app_t {
    cef_base_ref_counted_t base;
    void (*on_before_command_line_processing)(struct _cef_app_t *self, const cef_string_t *process_type,
                                              cef_command_line_t *command_line);
    cef_browser_process_handler_t *(*get_browser_process_handler)(struct _cef_app_t *self);
    cef_render_process_handler_t *(*get_render_process_handler)(struct _cef_app_t *self);
} cef_app_t;

// ---- Exported calls ----

const char *cef_api_hash(int entry);
int cef_version_info(int entry);
void cef_enable_highdpi_support(void);
int cef_execute_process(const cef_main_args_t *args, cef_app_t *application, void *windows_sandbox_info);
int cef_initialize(const cef_main_args_t *args, const cef_settings_t *settings, cef_app_t *application,
                   void *windows_sandbox_info);
void cef_shutdown(void);
int cef_currently_on(cef_thread_id_t threadId);
void cef_run_message_loop(void);
void cef_quit_message_loop(void);
void cef_do_message_loop_work(void);
void *cef_sandbox_info_create(void);
void cef_sandbox_info_destroy(void *sandbox_info);

int cef_string_utf16_set(const char16_t *src, size_t src_len, cef_string_utf16_t *output, int copy);
void cef_string_utf16_clear(cef_string_utf16_t *str);
int cef_string_utf8_to_utf16(const char *src, size_t src_len, cef_string_utf16_t *output);
int cef_string_utf16_to_utf8(const char16_t *src, size_t src_len, cef_string_utf8_t *output);
void cef_string_utf8_clear(cef_string_utf8_t *str);
cef_string_userfree_t cef_string_userfree_utf16_alloc(void);
void cef_string_userfree_utf16_free(cef_string_userfree_t str);
cef_string_list_t cef_string_list_alloc(void);
size_t cef_string_list_size(cef_string_list_t list);
int cef_string_list_value(cef_string_list_t list, size_t index, cef_string_t *value);
void cef_string_list_append(cef_string_list_t list, const cef_string_t *value);
void cef_string_list_free(cef_string_list_t list);
cef_string_map_t cef_string_map_alloc(void);
size_t cef_string_map_size(cef_string_map_t map);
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

cef_browser_t *cef_browser_host_create_browser_sync(const cef_window_info_t *windowInfo, cef_client_t *client,
                                                    const cef_string_t *url, const cef_browser_settings_t *settings,
                                                    cef_dictionary_value_t *extra_info,
                                                    cef_request_context_t *request_context);
int cef_register_scheme_handler_factory(const cef_string_t *scheme_name, const cef_string_t *domain_name,
                                        cef_scheme_handler_factory_t *factory);
int cef_clear_scheme_handler_factories(void);
int cef_add_cross_origin_whitelist_entry(const cef_string_t *source_origin, const cef_string_t *target_protocol,
                                         const cef_string_t *target_domain, int allow_target_subdomains);
int cef_post_task(cef_thread_id_t threadId, cef_task_t *task);
int cef_post_delayed_task(cef_thread_id_t threadId, cef_task_t *task, int64_t delay_ms);
cef_request_t *cef_request_create(void);
cef_post_data_t *cef_post_data_create(void);
cef_post_data_element_t *cef_post_data_element_create(void);
cef_urlrequest_t *cef_urlrequest_create(cef_request_t *request, cef_urlrequest_client_t *client,
                                        cef_request_context_t *request_context);
cef_process_message_t *cef_process_message_create(const cef_string_t *name);
int cef_register_extension(const cef_string_t *extension_name, const cef_string_t *javascript_code,
                           cef_v8handler_t *handler);
cef_v8context_t *cef_v8context_get_current_context(void);
cef_v8value_t *cef_v8value_create_undefined(void);
cef_v8value_t *cef_v8value_create_bool(int value);
cef_v8value_t *cef_v8value_create_int(int32_t value);
cef_v8value_t *cef_v8value_create_string(const cef_string_t *value);

} // extern "C"

// Every call the program uses, resolved by its exported name; the loader fails as a whole when one is missing.
#define CEF_API_FUNCTIONS(X)                                                                                           \
    X(cef_api_hash)                                                                                                    \
    X(cef_version_info)                                                                                                \
    X(cef_enable_highdpi_support)                                                                                      \
    X(cef_execute_process)                                                                                             \
    X(cef_initialize)                                                                                                  \
    X(cef_shutdown)                                                                                                    \
    X(cef_currently_on)                                                                                                \
    X(cef_run_message_loop)                                                                                            \
    X(cef_quit_message_loop)                                                                                           \
    X(cef_do_message_loop_work)                                                                                        \
    X(cef_sandbox_info_create)                                                                                         \
    X(cef_sandbox_info_destroy)                                                                                        \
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

// The resolved calls; every member is set once CefApi_Load succeeded.
struct CefApi {
#define CEF_API_MEMBER(name) decltype(&::name) name;
    CEF_API_FUNCTIONS(CEF_API_MEMBER)
#undef CEF_API_MEMBER
};
