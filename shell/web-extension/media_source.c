/* Loaded by the web view into its own process: a GStreamer source for
 * ostrel:// URLs, so that <video> plays them. WebKit's player takes the
 * scheme once the program names it in WEBKIT_GST_ALLOWED_URI_PROTOCOLS, but
 * WebKit's own network source accepts only http, https and blob URLs. This
 * source asks the program for each slice over a private socket (its path
 * and a secret token come with the extension's start-up data); the program
 * answers with the media scheme's own video route, so slices, their 4 MiB
 * bound and seeking work as they do for the scheme.
 *
 * Request, one per connection: "<token> <uri> <start>\n".
 * Answer: "<status> <start> <total> <length>\n" and <length> body bytes. */
#include <errno.h>
#include <gmodule.h>
#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static gchar *socket_path;
static gchar *token;

typedef struct {
  GstBaseSrc parent;
  gchar *uri;
  /* The last slice the program sent, kept so that small reads inside it
   * cost no round trip. */
  guint8 *slice;
  guint64 slice_start;
  guint64 slice_length;
  guint64 total;
  gboolean have_total;
} OstrelSrc;

typedef struct {
  GstBaseSrcClass parent;
} OstrelSrcClass;

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

static void ostrel_src_uri_handler_init(gpointer iface, gpointer data);

G_DEFINE_TYPE_WITH_CODE(OstrelSrc, ostrel_src, GST_TYPE_BASE_SRC,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_URI_HANDLER, ostrel_src_uri_handler_init))

static gboolean write_all(int fd, const char *data, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return FALSE;
    data += w;
    n -= (size_t)w;
  }
  return TRUE;
}

static gboolean read_all(int fd, guint8 *data, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, data, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return FALSE;
    data += r;
    n -= (size_t)r;
  }
  return TRUE;
}

/* Asks the program for the slice that starts at `start`; replaces the kept
 * slice. FALSE with a message in *why on any failure. */
static gboolean fetch_slice(OstrelSrc *self, guint64 start, gchar **why) {
  if (socket_path == NULL || token == NULL || self->uri == NULL) {
    *why = g_strdup("the program gave no media socket");
    return FALSE;
  }
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (strlen(socket_path) >= sizeof addr.sun_path) {
    *why = g_strdup("media socket path too long");
    return FALSE;
  }
  strcpy(addr.sun_path, socket_path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
    *why = g_strdup_printf("connect: %s", g_strerror(errno));
    if (fd >= 0) close(fd);
    return FALSE;
  }
  gchar *request = g_strdup_printf("%s %s %" G_GUINT64_FORMAT "\n", token, self->uri, start);
  gboolean sent = write_all(fd, request, strlen(request));
  g_free(request);
  char head[128];
  size_t got = 0;
  while (sent && got + 1 < sizeof head) {
    if (!read_all(fd, (guint8 *)head + got, 1)) break;
    if (head[got++] == '\n') break;
  }
  head[got] = '\0';
  int status = 0;
  guint64 at = 0, total = 0, length = 0;
  if (!sent || got == 0 || head[got - 1] != '\n' ||
      sscanf(head, "%d %" G_GUINT64_FORMAT " %" G_GUINT64_FORMAT " %" G_GUINT64_FORMAT, &status, &at, &total,
             &length) != 4 ||
      length > 16u * 1024 * 1024) {
    *why = g_strdup("malformed answer from the program");
    close(fd);
    return FALSE;
  }
  guint8 *body = g_malloc(length > 0 ? length : 1);
  if (!read_all(fd, body, length)) {
    *why = g_strdup("answer cut short");
    g_free(body);
    close(fd);
    return FALSE;
  }
  close(fd);
  if (status != 200 && status != 206) {
    *why = g_strdup_printf("status %d: %.*s", status, (int)MIN(length, 200), (const char *)body);
    g_free(body);
    return FALSE;
  }
  g_free(self->slice);
  self->slice = body;
  self->slice_start = at;
  self->slice_length = length;
  self->total = total;
  self->have_total = TRUE;
  return TRUE;
}

static gboolean ostrel_src_start(GstBaseSrc *base) {
  OstrelSrc *self = (OstrelSrc *)base;
  gchar *why = NULL;
  if (!fetch_slice(self, 0, &why)) {
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("cannot read %s", self->uri), ("%s", why));
    g_free(why);
    return FALSE;
  }
  return TRUE;
}

static gboolean ostrel_src_stop(GstBaseSrc *base) {
  OstrelSrc *self = (OstrelSrc *)base;
  g_clear_pointer(&self->slice, g_free);
  self->slice_length = 0;
  self->have_total = FALSE;
  return TRUE;
}

static gboolean ostrel_src_get_size(GstBaseSrc *base, guint64 *size) {
  OstrelSrc *self = (OstrelSrc *)base;
  if (!self->have_total) return FALSE;
  *size = self->total;
  return TRUE;
}

static gboolean ostrel_src_is_seekable(GstBaseSrc *base) {
  (void)base;
  return TRUE;
}

static GstFlowReturn ostrel_src_fill(GstBaseSrc *base, guint64 offset, guint length, GstBuffer *buffer) {
  OstrelSrc *self = (OstrelSrc *)base;
  if (self->have_total && offset >= self->total) return GST_FLOW_EOS;
  if (self->slice == NULL || offset < self->slice_start || offset >= self->slice_start + self->slice_length) {
    gchar *why = NULL;
    if (!fetch_slice(self, offset, &why)) {
      GST_ELEMENT_ERROR(self, RESOURCE, READ, ("cannot read %s", self->uri), ("%s", why));
      g_free(why);
      return GST_FLOW_ERROR;
    }
    if (offset < self->slice_start || offset >= self->slice_start + self->slice_length) return GST_FLOW_EOS;
  }
  const guint64 from = offset - self->slice_start;
  const guint64 n = MIN((guint64)length, self->slice_length - from);
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) return GST_FLOW_ERROR;
  memcpy(map.data, self->slice + from, n);
  gst_buffer_unmap(buffer, &map);
  gst_buffer_set_size(buffer, (gssize)n);
  GST_BUFFER_OFFSET(buffer) = offset;
  GST_BUFFER_OFFSET_END(buffer) = offset + n;
  return GST_FLOW_OK;
}

static void ostrel_src_init(OstrelSrc *self) { gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_BYTES); }

static void ostrel_src_finalize(GObject *object) {
  OstrelSrc *self = (OstrelSrc *)object;
  g_free(self->uri);
  g_free(self->slice);
  G_OBJECT_CLASS(ostrel_src_parent_class)->finalize(object);
}

static void ostrel_src_class_init(OstrelSrcClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = ostrel_src_finalize;
  GstBaseSrcClass *base = GST_BASE_SRC_CLASS(klass);
  base->start = ostrel_src_start;
  base->stop = ostrel_src_stop;
  base->get_size = ostrel_src_get_size;
  base->is_seekable = ostrel_src_is_seekable;
  base->fill = ostrel_src_fill;
  gst_element_class_add_static_pad_template(GST_ELEMENT_CLASS(klass), &src_template);
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Ostrel media source", "Source/File",
                                        "Reads ostrel:// URLs from the program", "Ostrel");
}

static GstURIType ostrel_src_uri_type(GType type) {
  (void)type;
  return GST_URI_SRC;
}

static const gchar *const *ostrel_src_protocols(GType type) {
  (void)type;
  static const gchar *const protocols[] = {"ostrel", NULL};
  return protocols;
}

static gchar *ostrel_src_get_uri(GstURIHandler *handler) { return g_strdup(((OstrelSrc *)handler)->uri); }

static gboolean ostrel_src_set_uri(GstURIHandler *handler, const gchar *uri, GError **error) {
  OstrelSrc *self = (OstrelSrc *)handler;
  /* The URI travels on one request line. */
  for (const gchar *c = uri; *c != '\0'; ++c) {
    if ((guchar)*c <= ' ' || (guchar)*c >= 0x7f) {
      g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_URI, "unexpected character in %s", uri);
      return FALSE;
    }
  }
  g_free(self->uri);
  self->uri = g_strdup(uri);
  return TRUE;
}

static void ostrel_src_uri_handler_init(gpointer iface, gpointer data) {
  (void)data;
  GstURIHandlerInterface *i = iface;
  i->get_type = ostrel_src_uri_type;
  i->get_protocols = ostrel_src_protocols;
  i->get_uri = ostrel_src_get_uri;
  i->set_uri = ostrel_src_set_uri;
}

/* The web process's entry point for extensions; the data is the socket's
 * path and the token, on two lines. */
G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(void *extension, const GVariant *data) {
  (void)extension;
  if (data == NULL || !g_variant_is_of_type((GVariant *)data, G_VARIANT_TYPE_STRING)) return;
  gchar **lines = g_strsplit(g_variant_get_string((GVariant *)data, NULL), "\n", 2);
  if (lines[0] != NULL && lines[1] != NULL) {
    socket_path = g_strdup(lines[0]);
    token = g_strdup(lines[1]);
  }
  g_strfreev(lines);
  if (socket_path == NULL || !gst_init_check(NULL, NULL, NULL)) return;
  gst_element_register(NULL, "ostrelsrc", GST_RANK_PRIMARY, ostrel_src_get_type());
}
