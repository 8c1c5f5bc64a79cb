/*
 * Loading a shared library at run time: LoadLibraryA and GetProcAddress on
 * Windows, dlopen and dlsym elsewhere. A relative path that contains a
 * folder separator is resolved against the current folder on every system,
 * or, with kvLoadLibraryIn, against a base folder that the host names (a
 * host embedded in another program, which must not change that program's
 * current folder, names its own folder there).
 */
#ifndef KV_DYNLOAD_H
#define KV_DYNLOAD_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
typedef HMODULE kvLibrary;
#else
#include <dlfcn.h>
typedef void *kvLibrary;
#endif

/* The library, or NULL; kvLoaderError then tells why. */
static inline kvLibrary kvLoadLibrary(const char *path)
{
#if defined(_WIN32)
    return LoadLibraryA(path);
#else
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
#endif
}

/* The library at `path`; a relative path is taken relative to `base`
 * unless base is NULL or empty (then the current folder). NULL on failure,
 * as kvLoadLibrary. */
static inline kvLibrary kvLoadLibraryIn(const char *base, const char *path)
{
    char *joined;
    size_t nb;
    int absolute;
    kvLibrary lib;
    if (!base || !base[0] || !path) return kvLoadLibrary(path);
#if defined(_WIN32)
    absolute = path[0] == '/' || path[0] == '\\' || (path[0] && path[1] == ':');
#else
    absolute = path[0] == '/';
#endif
    if (absolute) return kvLoadLibrary(path);
    nb = strlen(base);
    joined = (char *)malloc(nb + 1 + strlen(path) + 1);
    if (!joined) return NULL;
    memcpy(joined, base, nb);
    joined[nb] = '/';
    strcpy(joined + nb + 1, path);
    lib = kvLoadLibrary(joined);
    free(joined);
    return lib;
}

/* The address of an exported symbol, or NULL. */
static inline void *kvGetProcAddress(kvLibrary lib, const char *name)
{
#if defined(_WIN32)
    return (void *)GetProcAddress(lib, name);
#else
    return dlsym(lib, name);
#endif
}

/* The loader's reason for the last failure, copied into buf. */
static inline const char *kvLoaderError(char *buf, size_t n)
{
    if (n == 0) return buf;
    buf[0] = '\0';
#if defined(_WIN32)
    {
        DWORD code = GetLastError();
        DWORD len = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   NULL, code, 0, buf, (DWORD)n, NULL);
        if (len == 0) snprintf(buf, n, "error %lu", (unsigned long)code);
        while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r')) buf[--len] = '\0';
    }
#else
    {
        const char *msg = dlerror();
        snprintf(buf, n, "%s", msg ? msg : "unknown reason");
    }
#endif
    return buf;
}

#endif
