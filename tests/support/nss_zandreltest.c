/* A stand-in name service for the resolver's tests, named "zandreltest" in nsswitch.conf and found through
 * LD_LIBRARY_PATH, as nss-mdns's mdns4_minimal answers: the names under ".local" that it knows (only
 * printer.local, at 127.0.0.1) are found, the other ".local" names are not, and every other name is
 * another source's. Plain C with no sanitizer, since getent loads it too. */
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <nss.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>

#define KNOWN_NAME "printer.local"
#define KNOWN_ADDRESS "127.0.0.1"

static enum nss_status look_up(const char *name, int *errnop, int *herrnop) {
    const size_t length = strlen(name);
    const size_t suffix = sizeof ".local" - 1;
    if (length <= suffix || strcasecmp(name + length - suffix, ".local") != 0) {
        *errnop = EAFNOSUPPORT;
        *herrnop = NO_DATA;
        return NSS_STATUS_UNAVAIL;
    }
    if (strcasecmp(name, KNOWN_NAME) != 0) {
        *errnop = ENOENT;
        *herrnop = HOST_NOT_FOUND;
        return NSS_STATUS_NOTFOUND;
    }
    return NSS_STATUS_SUCCESS;
}

static enum nss_status too_small(int *errnop, int *herrnop) {
    *errnop = ERANGE;
    *herrnop = NETDB_INTERNAL;
    return NSS_STATUS_TRYAGAIN;
}

enum nss_status _nss_zandreltest_gethostbyname4_r(const char *name, struct gaih_addrtuple **pat,
                                                  char *buffer, size_t buflen, int *errnop, int *herrnop,
                                                  int32_t *ttlp) {
    const enum nss_status found = look_up(name, errnop, herrnop);
    if (found != NSS_STATUS_SUCCESS) return found;
    const size_t name_size = strlen(name) + 1;
    if (buflen < sizeof(struct gaih_addrtuple) + name_size) return too_small(errnop, herrnop);
    struct gaih_addrtuple *tuple = (struct gaih_addrtuple *)buffer;
    memset(tuple, 0, sizeof *tuple);
    tuple->name = memcpy(buffer + sizeof *tuple, name, name_size);
    tuple->family = AF_INET;
    inet_pton(AF_INET, KNOWN_ADDRESS, tuple->addr);
    *pat = tuple;
    if (ttlp != NULL) *ttlp = 0;
    return NSS_STATUS_SUCCESS;
}

/* Asked where only one family is wanted (AI_ADDRCONFIG on a machine with IPv4 only). */
enum nss_status _nss_zandreltest_gethostbyname2_r(const char *name, int af, struct hostent *result,
                                                  char *buffer, size_t buflen, int *errnop,
                                                  int *herrnop) {
    const enum nss_status found = look_up(name, errnop, herrnop);
    if (found != NSS_STATUS_SUCCESS) return found;
    if (af != AF_INET) {
        *errnop = ENOENT;
        *herrnop = NO_ADDRESS;
        return NSS_STATUS_NOTFOUND;
    }
    const size_t name_size = strlen(name) + 1;
    /* Two null-ended pointer lists, the address, the name. */
    const size_t needed = 4 * sizeof(char *) + sizeof(struct in_addr) + name_size;
    if (buflen < needed) return too_small(errnop, herrnop);
    char **lists = (char **)buffer;
    char *address = buffer + 4 * sizeof(char *);
    inet_pton(AF_INET, KNOWN_ADDRESS, address);
    lists[0] = address;
    lists[1] = NULL;
    lists[2] = NULL;
    lists[3] = NULL;
    result->h_name = memcpy(address + sizeof(struct in_addr), name, name_size);
    result->h_aliases = &lists[2];
    result->h_addrtype = AF_INET;
    result->h_length = sizeof(struct in_addr);
    result->h_addr_list = &lists[0];
    return NSS_STATUS_SUCCESS;
}
