// The control side of the fake engine runtime (libfakecef.so) that the CEF back end's tests load in place of the
// real library: scripted answers, the calls it recorded, and the requests and script values it makes as the engine
// would. The runtime's UI thread is the thread that calls cef_initialize; it runs an IO thread of its own.
#pragma once

#include <string>
#include <vector>

#include "browser/cef/cefcapi.h"

struct FakeCefResponse {
    bool handled = false; // a handler answered (false: no handler, or the request was cancelled)
    bool cancelled = false;
    int status = 0;
    std::string mime;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int reads = 0; // reads that delivered bytes
    std::string Header(const std::string &name) const;
};

// Forgets recorded calls and scripted answers (the library stays loaded); stops the IO thread.
void fakecef_reset();
void fakecef_set_api_hash(const char *hash);
void fakecef_set_execute_result(int result);
void fakecef_set_initialize_result(int result);
// The settings cef_initialize received, as the JSON of its set fields by their C names.
std::string fakecef_settings_json();
int fakecef_count(const char *call);
// The application object cef_initialize received (borrowed), null before.
cef_app_t *fakecef_app();

// Recorded calls of browsers, hosts and frames, one line each ("was_resized", "send_mouse_move_event 200 66 0 0").
std::vector<std::string> fakecef_calls();
void fakecef_clear_calls();
// The client the last browser was created with (borrowed), and that browser (borrowed).
cef_client_t *fakecef_last_client();
cef_browser_t *fakecef_last_browser();
// Makes create_browser_sync answer null.
void fakecef_set_browser_creation(bool succeeds);
// Whether the fake browser's main frame exists.
void fakecef_set_main_frame(bool present);
// The window handles the browser's host answers (null at creation): its own window and its opener's.
void fakecef_set_host_windows(cef_browser_t *browser, cef_window_handle_t window, cef_window_handle_t opener);

// A command line of switches and arguments ("--a=b --c x"), one reference; its text in the same form.
cef_command_line_t *fakecef_command_line_create(const char *text);
std::string fakecef_command_line_text(cef_command_line_t *commandLine);

// Runs the function on the IO thread; the caller's thread runs UI tasks meanwhile. Bounded to 10 s.
void fakecef_run_on_io(void (*function)(void *), void *context);
// Runs the UI tasks posted so far; their number.
int fakecef_run_ui_tasks();
// Asks the registered scheme handler factory on the IO thread, as the engine does, reading with buffers of
// readSize bytes; the caller's thread runs UI tasks while it waits. body: null for none; bodyElements: the number
// of post-data elements the body is split into (0 with a body: none at all).
FakeCefResponse fakecef_request(const char *method, const char *url, const char *body, int readSize = 4096,
                                int bodyElements = 1, bool mainFrame = true);

// ---- Render side ----

// The registered extension's name, code and handler (borrowed).
std::string fakecef_extension_name();
std::string fakecef_extension_code();
cef_v8handler_t *fakecef_extension_handler();
void fakecef_set_extension_registration(bool succeeds);
// Whether a current script context exists, and what its eval answers: an array [status, text], a thrown message,
// or a value.
void fakecef_set_context(bool present);
void fakecef_set_eval_array(int status, const char *text);
void fakecef_set_eval_exception(const char *message);
void fakecef_set_eval_value(cef_v8value_t *value);
// Every code text eval received, in order.
std::vector<std::string> fakecef_eval_codes();
// Script values, one reference each; an array of ints; a function whose calls are recorded ("call <args>") and
// that returns the value given (null: undefined).
cef_v8value_t *fakecef_v8_string(const char *text);
cef_v8value_t *fakecef_v8_int(int value);
cef_v8value_t *fakecef_v8_int_array(const std::vector<int> &values);
cef_v8value_t *fakecef_v8_function(cef_v8value_t *result);
// The value is a string (true) and its text.
bool fakecef_v8_text(cef_v8value_t *value, std::string *text);
// Sets a property of the context's global object (the reference is taken).
void fakecef_set_global(const char *name, cef_v8value_t *value);
// The main frame of the last browser (borrowed).
cef_frame_t *fakecef_main_frame();
// A process message with string arguments, one reference.
cef_process_message_t *fakecef_message(const char *name, const std::vector<std::string> &arguments);
