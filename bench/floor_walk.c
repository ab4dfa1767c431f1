/* The floor a listing is measured against: what the kernel alone costs to go through a tree.
 * N threads take directories from one shared stack; each opens its directory, lists it,
 * pushes the subdirectories (by d_type, links not followed) and stats every other entry,
 * following links, summing the sizes of the regular files. No record, no Python. All N
 * threads start at once.
 *
 *     floor_walk THREADS DIR...     prints the byte total
 *
 * Built by the benchmark (bench/listing_bench.py) with the system's C compiler. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t more = PTHREAD_COND_INITIALIZER;
static char** stack;
static size_t depth, room;
static int busy; /* walkers holding a directory: more may come from them */
static unsigned long long total;

static void push(char* dir) {
    if (depth == room) {
        room = room ? room * 2 : 1024;
        stack = realloc(stack, room * sizeof *stack);
        if (!stack) {
            perror("realloc");
            exit(1);
        }
    }
    stack[depth++] = dir;
}

static char* join(const char* dir, const char* name) {
    size_t a = strlen(dir), b = strlen(name);
    char* p = malloc(a + b + 2);
    if (!p) {
        perror("malloc");
        exit(1);
    }
    memcpy(p, dir, a);
    p[a] = '/';
    memcpy(p + a + 1, name, b + 1);
    return p;
}

static unsigned long long walk_one(char* dir) {
    unsigned long long sum = 0;
    DIR* d = opendir(dir);
    if (!d)
        return 0;
    int fd = dirfd(d);
    struct dirent* e;
    while ((e = readdir(d))) {
        const char* n = e->d_name;
        if (n[0] == '.' && (!n[1] || (n[1] == '.' && !n[2])))
            continue;
        unsigned char type = e->d_type;
        struct stat st;
        if (type == DT_UNKNOWN && fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode))
            type = DT_DIR;
        if (type == DT_DIR) {
            char* sub = join(dir, n);
            pthread_mutex_lock(&lock);
            push(sub);
            pthread_cond_signal(&more);
            pthread_mutex_unlock(&lock);
            continue;
        }
        if (fstatat(fd, n, &st, 0) == 0 && S_ISREG(st.st_mode))
            sum += (unsigned long long)st.st_size;
    }
    closedir(d);
    return sum;
}

static void* walker(void* unused) {
    (void)unused;
    unsigned long long sum = 0;
    pthread_mutex_lock(&lock);
    for (;;) {
        while (depth == 0 && busy > 0)
            pthread_cond_wait(&more, &lock);
        if (depth == 0)
            break;
        char* dir = stack[--depth];
        ++busy;
        pthread_mutex_unlock(&lock);
        sum += walk_one(dir);
        free(dir);
        pthread_mutex_lock(&lock);
        if (--busy == 0 && depth == 0)
            pthread_cond_broadcast(&more); /* the walk is done: wake the others to leave */
    }
    total += sum;
    pthread_mutex_unlock(&lock);
    return NULL;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s THREADS DIR...\n", argv[0]);
        return 2;
    }
    int n = atoi(argv[1]);
    if (n < 1)
        n = 1;
    for (int i = argc - 1; i >= 2; --i)
        push(strdup(argv[i]));
    pthread_t* threads = calloc((size_t)n, sizeof *threads);
    for (int i = 1; i < n; ++i)
        pthread_create(&threads[i], NULL, walker, NULL);
    walker(NULL);
    for (int i = 1; i < n; ++i)
        pthread_join(threads[i], NULL);
    printf("%llu\n", total);
    return 0;
}
