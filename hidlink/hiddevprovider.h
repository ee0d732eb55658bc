// The four calls of a hiddev provider library: what hidlink loads in place of the kernel's
// hiddev devices when KOR_HIDLINK_HIDDEV names such a library (testing/hidsim provides
// simulated units this way). They mirror the system calls one to one: the requests and
// records are Linux's hiddev ones (HIDIOCGDEVINFO with hiddev_devinfo, HIDIOCGUSAGE and
// HIDIOCSUSAGE with hiddev_usage_ref, HIDIOCSREPORT with hiddev_report_info).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// 1 when a device of that path exists, else 0.
typedef int (*HidDevExistsFn)(const char* path);
// Opens the device read-only: a descriptor of the provider (>= 0), or -1 with errno set.
typedef int (*HidDevOpenFn)(const char* path);
// Closes a descriptor; 0 on success.
typedef int (*HidDevCloseFn)(int fd);
// One hiddev request; 0 on success, -1 with errno set on failure.
typedef int (*HidDevIoctlFn)(int fd, unsigned long request, void* arg);

#ifdef __cplusplus
}  // extern "C"
#endif

// The export names, in binding order.
#define KOR_HIDDEV_EXISTS "HidDevExists"
#define KOR_HIDDEV_OPEN "HidDevOpen"
#define KOR_HIDDEV_CLOSE "HidDevClose"
#define KOR_HIDDEV_IOCTL "HidDevIoctl"
