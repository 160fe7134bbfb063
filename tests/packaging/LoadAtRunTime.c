/* The shared library loaded at run time, as plug-in hosts and language bindings load it: dlopen
 * must succeed (thread-local data must not need the static TLS reserve), and the library must
 * answer a call from a thread started after the load. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>

static void* Work(void* fn) {
    /* An encode of class 0, which must be refused. */
    typedef int (*EncodeFn)(void*, char*, long, void*, void*, long*);
    long len = 16;
    char buf[16];
    int rc = ((EncodeFn)fn)(NULL, NULL, 0, buf, buf, &len);
    return (void*)(long)(rc != -1);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s library\n", argv[0]);
        return 2;
    }
    void* h = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (h == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    void* fn = dlsym(h, "SKMsg2NetBuff");
    if (fn == NULL) {
        fprintf(stderr, "dlsym: %s\n", dlerror());
        return 1;
    }
    pthread_t t;
    void* wrong = NULL;
    if (pthread_create(&t, NULL, Work, fn) != 0 || pthread_join(t, &wrong) != 0) return 1;
    if (wrong != NULL) {
        fprintf(stderr, "an encode of class 0 was not refused\n");
        return 1;
    }
    if (dlclose(h) != 0) {
        fprintf(stderr, "dlclose: %s\n", dlerror());
        return 1;
    }
    puts("loaded, used from a new thread and closed");
    return 0;
}
