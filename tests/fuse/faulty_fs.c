/* A small in-memory file system for the tests: one flat directory whose
 * files behave as the name of each asks, so that a test can put the
 * program's standard input or output on a file system that misbehaves the
 * way network and user-space file systems do:
 *
 *   size0-*          reports size 0 whatever it holds (as some FUSE and
 *                    network file systems do for generated files); opened
 *                    in direct-I/O mode, so read(2) still returns the data
 *   flush-errno-N-*  every close(2) of it fails with errno N (the way NFS
 *                    and FUSE report a failed write only at close)
 *   write-errno-N-*  takes the first write(2), at offset 0, and fails every
 *                    later one with errno N: a message's header block goes
 *                    through, its body is refused
 *   created-flush-errno-N
 *                    while it exists, every file created after it fails
 *                    every close(2) with errno N, whatever it is named or
 *                    renamed to: a program's own temporary file
 *   anything else    an ordinary file
 *
 * The special files are in direct-I/O mode, so that every read and write
 * reaches this process. An open file that is unlinked is renamed to a
 * hidden name by libfuse and goes away at its last close, as on NFS.
 * There is no O_TMPFILE here, which makes a program fall back to a named
 * temporary file.
 *
 * Usage: faulty_fs [FUSE options] MOUNTPOINT (run with -f in the foreground). */
#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fuse.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

struct node {
  char *name; /* NULL once unlinked */
  char *data;
  size_t size, capacity;
  int opens;
  int flush_errno; /* from created-flush-errno-N at its creation */
  struct node *next;
};

static struct node *files;

static struct node *find(const char *path) {
  if (!path || path[0] != '/')
    return NULL;
  for (struct node *n = files; n; n = n->next)
    if (n->name && strcmp(n->name, path + 1) == 0)
      return n;
  return NULL;
}

/* N of "<prefix>N-..." in the node's name; 0 when the name has no such part. */
static int errno_in_name(const struct node *n, const char *prefix) {
  size_t len = strlen(prefix);
  if (!n->name || strncmp(n->name, prefix, len) != 0)
    return 0;
  return atoi(n->name + len);
}

static int is_special(const struct node *n) {
  return n->flush_errno ||
         (n->name && (strncmp(n->name, "size0-", 6) == 0 || errno_in_name(n, "flush-errno-") ||
                      errno_in_name(n, "write-errno-")));
}

static void forget_if_unused(struct node *gone) {
  if (gone->name || gone->opens > 0)
    return;
  for (struct node **p = &files; *p; p = &(*p)->next)
    if (*p == gone) {
      *p = gone->next;
      free(gone->data);
      free(gone);
      return;
    }
}

static struct node *node_of(const char *path, struct fuse_file_info *fi) {
  return fi ? (struct node *)(uintptr_t)fi->fh : find(path);
}

static void fill_stat(const struct node *n, struct stat *st) {
  memset(st, 0, sizeof *st);
  st->st_mode = S_IFREG | 0600;
  st->st_nlink = n->name ? 1 : 0;
  st->st_size = strncmp(n->name ? n->name : "", "size0-", 6) == 0 ? 0 : (off_t)n->size;
}

static int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
  if (path && strcmp(path, "/") == 0) {
    memset(st, 0, sizeof *st);
    st->st_mode = S_IFDIR | 0777;
    st->st_nlink = 2;
    return 0;
  }
  struct node *n = node_of(path, fi);
  if (!n)
    return -ENOENT;
  fill_stat(n, st);
  return 0;
}

static int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t offset,
                      struct fuse_file_info *fi, enum fuse_readdir_flags flags) {
  /* The root is the only directory. */
  (void)path, (void)offset, (void)fi, (void)flags;
  fill(buf, ".", NULL, 0, 0);
  fill(buf, "..", NULL, 0, 0);
  for (struct node *n = files; n; n = n->next)
    if (n->name)
      fill(buf, n->name, NULL, 0, 0);
  return 0;
}

static void opened(struct node *n, struct fuse_file_info *fi) {
  ++n->opens;
  fi->fh = (uint64_t)(uintptr_t)n;
  fi->direct_io = is_special(n);
}

static int fs_create(const char *path, mode_t mode, struct fuse_file_info *fi) {
  (void)mode;
  struct node *n = find(path);
  if (!n) {
    n = calloc(1, sizeof *n);
    if (!n || !(n->name = strdup(path + 1))) {
      free(n);
      return -ENOMEM;
    }
    for (struct node *o = files; o; o = o->next)
      if (errno_in_name(o, "created-flush-errno-"))
        n->flush_errno = errno_in_name(o, "created-flush-errno-");
    n->next = files;
    files = n;
  }
  opened(n, fi);
  return 0;
}

static int fs_open(const char *path, struct fuse_file_info *fi) {
  struct node *n = find(path);
  if (!n)
    return -ENOENT;
  if (fi->flags & O_TRUNC)
    n->size = 0;
  opened(n, fi);
  return 0;
}

static int fs_read(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *fi) {
  struct node *n = node_of(path, fi);
  if (!n)
    return -ENOENT;
  if ((size_t)off >= n->size)
    return 0;
  if (size > n->size - (size_t)off)
    size = n->size - (size_t)off;
  memcpy(buf, n->data + off, size);
  return (int)size;
}

static int fs_write(const char *path, const char *buf, size_t size, off_t off,
                    struct fuse_file_info *fi) {
  struct node *n = node_of(path, fi);
  if (!n)
    return -ENOENT;
  int err = errno_in_name(n, "write-errno-");
  if (err && off > 0)
    return -err;
  size_t end = (size_t)off + size;
  if (end > n->capacity) {
    size_t cap = n->capacity ? n->capacity : 65536;
    while (cap < end)
      cap *= 2;
    char *grown = realloc(n->data, cap);
    if (!grown)
      return -ENOSPC;
    n->data = grown;
    n->capacity = cap;
  }
  if ((size_t)off > n->size)
    memset(n->data + n->size, 0, (size_t)off - n->size);
  memcpy(n->data + off, buf, size);
  if (end > n->size)
    n->size = end;
  return (int)size;
}

static int fs_truncate(const char *path, off_t size, struct fuse_file_info *fi) {
  struct node *n = node_of(path, fi);
  if (!n)
    return -ENOENT;
  if ((size_t)size > n->size)
    return -EFBIG; /* only shortening is needed */
  n->size = (size_t)size;
  return 0;
}

static int fs_unlink(const char *path) {
  struct node *n = find(path);
  if (!n)
    return -ENOENT;
  free(n->name);
  n->name = NULL;
  forget_if_unused(n);
  return 0;
}

static int fs_rename(const char *from, const char *to, unsigned int flags) {
  struct node *n = find(from);
  if (!n)
    return -ENOENT;
  if (flags)
    return -EINVAL;
  struct node *old = find(to);
  if (old == n)
    return 0;
  size_t len = strlen(to);
  char *name = len > 1 ? strdup(to + 1) : NULL;
  if (!name)
    return -ENOMEM;
  if (old) {
    free(old->name);
    old->name = NULL;
    forget_if_unused(old);
  }
  free(n->name);
  n->name = name;
  return 0;
}

static int fs_flush(const char *path, struct fuse_file_info *fi) {
  struct node *n = node_of(path, fi);
  if (!n)
    return 0;
  return n->flush_errno ? -n->flush_errno : -errno_in_name(n, "flush-errno-");
}

static int fs_release(const char *path, struct fuse_file_info *fi) {
  struct node *n = node_of(path, fi);
  if (n) {
    --n->opens;
    forget_if_unused(n);
  }
  return 0;
}

static int fs_utimens(const char *path, const struct timespec tv[2], struct fuse_file_info *fi) {
  (void)tv;
  return node_of(path, fi) || (path && strcmp(path, "/") == 0) ? 0 : -ENOENT;
}

static void *fs_init(struct fuse_conn_info *conn, struct fuse_config *cfg) {
  (void)conn;
  /* Every stat reaches us: a size the kernel kept would hide size0-. */
  cfg->attr_timeout = 0;
  cfg->entry_timeout = 0;
  cfg->negative_timeout = 0;
  return NULL;
}

static const struct fuse_operations ops = {
    .init = fs_init,
    .getattr = fs_getattr,
    .readdir = fs_readdir,
    .create = fs_create,
    .open = fs_open,
    .read = fs_read,
    .write = fs_write,
    .truncate = fs_truncate,
    .unlink = fs_unlink,
    .rename = fs_rename,
    .flush = fs_flush,
    .release = fs_release,
    .utimens = fs_utimens,
};

int main(int argc, char **argv) {
  return fuse_main(argc, argv, &ops, NULL);
}
