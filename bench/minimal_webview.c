/* The baseline of the startup benchmark: the smallest GTK 3 + WebKitGTK 4.1 program that shows
 * the startup page the way the app does. It reads the page build's files into memory before
 * the first window exists, serves them under the app's own scheme and origin, and shows them
 * in one fixed-size 640 by 620 window titled like the app's startup window, so an outside
 * probe cannot tell the two apart until the page's script asks for the shell.
 *
 * Usage: qb_minimal_webview <page build folder>   (for example build/dev/web-dist) */

#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

static GHashTable* pages; /* "/index.html" -> GBytes */

static void read_folder(const char* root, const char* relative) {
  char* folder = g_build_filename(root, relative, NULL);
  GDir* dir = g_dir_open(folder, 0, NULL);
  if (dir != NULL) {
    const char* name;
    while ((name = g_dir_read_name(dir)) != NULL) {
      char* child = g_build_filename(relative, name, NULL);
      char* path = g_build_filename(root, child, NULL);
      if (g_file_test(path, G_FILE_TEST_IS_DIR)) {
        read_folder(root, child);
      } else {
        char* content = NULL;
        gsize length = 0;
        if (g_file_get_contents(path, &content, &length, NULL)) {
          g_hash_table_insert(pages, g_strconcat("/", child, NULL), g_bytes_new_take(content, length));
        }
      }
      g_free(path);
      g_free(child);
    }
    g_dir_close(dir);
  }
  g_free(folder);
}

static const char* content_type(const char* path) {
  if (g_str_has_suffix(path, ".html"))
    return "text/html";
  if (g_str_has_suffix(path, ".js"))
    return "text/javascript";
  if (g_str_has_suffix(path, ".css"))
    return "text/css";
  if (g_str_has_suffix(path, ".png"))
    return "image/png";
  return "application/octet-stream";
}

static void serve(WebKitURISchemeRequest* request, gpointer unused) {
  (void)unused;
  const char* path = webkit_uri_scheme_request_get_path(request);
  GBytes* body = g_hash_table_lookup(pages, path != NULL && strcmp(path, "/") != 0 ? path : "/index.html");
  if (body == NULL) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, (gint64)g_bytes_get_size(body));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_content_type(response, content_type(path));
  /* The page's module scripts are fetched in CORS mode, as in the app. */
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "quenbrastile://localhost");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    g_printerr("usage: %s <page build folder>\n", argv[0]);
    return 2;
  }
  pages = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, (GDestroyNotify)g_bytes_unref);
  read_folder(argv[1], "");
  if (g_hash_table_lookup(pages, "/index.html") == NULL) {
    g_printerr("%s holds no index.html\n", argv[1]);
    return 2;
  }
  gtk_init(&argc, &argv);
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, NULL);
  webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "quenbrastile", serve, NULL, NULL);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Quenbrastile");
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  GtkWidget* view = webkit_web_view_new();
  gtk_widget_set_size_request(view, 640, 620);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "quenbrastile://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  g_hash_table_destroy(pages);
  return 0;
}
