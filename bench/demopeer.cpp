// The smallest program that shows the demo page the way the host does, the peer of the demo start-up benchmark: one
// GTK window of the demo window's size, centred, with a WebKitGTK view that loads index.html of a skin folder from a
// custom "xjqskin" scheme answered from that folder. SIGTERM ends it.
//
//   demopeer SKIN-FOLDER
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char *MimeOf(const std::string &path) {
    const size_t dot = path.rfind('.');
    const std::string extension = dot == std::string::npos ? std::string() : path.substr(dot + 1);
    if (extension == "html")
        return "text/html";
    if (extension == "css")
        return "text/css";
    if (extension == "js")
        return "text/javascript";
    if (extension == "json")
        return "application/json";
    return "application/octet-stream";
}

// Answers a request of the scheme from the folder; names that leave it are refused.
void AnswerSchemeRequest(WebKitURISchemeRequest *request, gpointer folder) {
    const std::string name = webkit_uri_scheme_request_get_path(request);
    if (name.find("..") != std::string::npos) {
        GError *error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "refused");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const std::string path = std::string(static_cast<const char *>(folder)) + "/" + name;
    gchar *content = nullptr;
    gsize length = 0;
    GError *error = nullptr;
    if (!g_file_get_contents(path.c_str(), &content, &length, &error)) {
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream *stream = g_memory_input_stream_new_from_data(content, static_cast<gssize>(length), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(length), MimeOf(path));
    g_object_unref(stream);
}

gboolean Quit(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: demopeer SKIN-FOLDER\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    g_unix_signal_add(SIGTERM, Quit, nullptr);
    WebKitWebContext *context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "xjqskin", AnswerSchemeRequest, argv[1], nullptr);

    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Demo");
    gtk_window_set_default_size(GTK_WINDOW(window), 480, 320);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget *view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "xjqskin://demo.skin/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
