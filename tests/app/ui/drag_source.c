// A small window titled "kelvorn drag source" at the screen's top left that
// offers one file for dragging, as a file manager does (text/uri-list). It
// prints one line per event the window tests wait on: "ready" once it is
// shown, "asked" when a drop target asks for the file, and "ended" when the
// drag is over; it then quits. Argument: the file's URI.
#include <gtk/gtk.h>
#include <stdio.h>

static const char* uri;

static void on_data_get(GtkWidget* widget, GdkDragContext* context, GtkSelectionData* data, guint info,
                        guint time, gpointer user) {
    (void)widget, (void)context, (void)info, (void)time, (void)user;
    const char* uris[] = {uri, NULL};
    gtk_selection_data_set_uris(data, (gchar**)uris);
    printf("asked\n");
    fflush(stdout);
}

static void on_end(GtkWidget* widget, GdkDragContext* context, gpointer user) {
    (void)widget, (void)context, (void)user;
    printf("ended\n");
    fflush(stdout);
    gtk_main_quit();
}

static gboolean on_mapped(GtkWidget* widget, GdkEvent* event, gpointer user) {
    (void)widget, (void)event, (void)user;
    printf("ready\n");
    fflush(stdout);
    return FALSE;
}

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv) || argc < 2) return 2;
    uri = argv[1];
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "kelvorn drag source");
    gtk_window_set_default_size(GTK_WINDOW(window), 160, 80);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(box), gtk_label_new("LOG.ADI"));
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, NULL, 0, GDK_ACTION_COPY);
    gtk_drag_source_add_uri_targets(box);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(on_data_get), NULL);
    g_signal_connect(box, "drag-end", G_CALLBACK(on_end), NULL);
    g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
