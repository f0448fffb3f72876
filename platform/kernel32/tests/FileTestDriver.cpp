// The file tests' driver: a device whose control codes complete at once with a configured
// status and whose reads and writes may stay pending. CLEANUP ends what is pending with
// STATUS_CANCELLED, as the system's drivers do.
#include "FileTestDriver.h"
#include <wdm.h>
#include <platform/io_driver.h>
#include <platform/pnp.h>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>

namespace file_test_driver {
namespace {

// Sets up one test device, \Device\K32Test, whose single dispatch routine serves every major
// function and records each major code in arrival order. Globals guarded by g_lock hold the
// configured control result, whether reads and writes pend, the queue of pending IRPs and that
// record; start resets them, and stop completes the queue with STATUS_CANCELLED before deleting
// the device. A special control code takes a kernel mutex and holds it until open_gate sets the
// gate event, so a test can watch a request that blocks inside the driver.
std::mutex g_lock;
PDRIVER_OBJECT g_driver = nullptr;
PDEVICE_OBJECT g_device = nullptr;
NTSTATUS g_control_status = STATUS_SUCCESS;
ULONG_PTR g_control_information = 0;
bool g_pend = false;
std::deque<PIRP> g_pending;
std::vector<UCHAR> g_majors;
KMUTEX g_mutex;
KEVENT g_gate;
// Atomic because holding_mutex reads it without g_lock while a hold request is blocked in
// dispatch.
std::atomic<bool> g_holding{false};

NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

void cancel_all_pending()
{
    std::deque<PIRP> pending;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // The IRPs are taken out under the lock and completed after it is released, so g_lock is
        // never held during IoCompleteRequest.
        pending.swap(g_pending);
    }
    for (PIRP irp : pending) {
        complete(irp, STATUS_CANCELLED, 0);
    }
}

NTSTATUS dispatch(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    std::unique_lock<std::mutex> guard(g_lock);
    // Every IRP is recorded, cleanup included, before it is handled.
    g_majors.push_back(stack->MajorFunction);
    switch (stack->MajorFunction) {
    case IRP_MJ_CLEANUP:
        // cancel_all_pending takes g_lock itself and std::mutex is not recursive, so it must be
        // released first.
        guard.unlock();
        cancel_all_pending();
        return complete(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_DEVICE_CONTROL: {
        if (stack->Parameters.DeviceIoControl.IoControlCode == hold_mutex_ioctl) {
            // Unlocked before blocking, so that other IRPs and the configuration calls keep
            // working while this request waits for the gate.
            guard.unlock();
            KeWaitForSingleObject(&g_mutex, Executive, KernelMode, FALSE, nullptr);
            g_holding = true;
            KeWaitForSingleObject(&g_gate, Executive, KernelMode, FALSE, nullptr);
            g_holding = false;
            KeReleaseMutex(&g_mutex, FALSE);
            return complete(irp, STATUS_SUCCESS, 0);
        }
        const NTSTATUS status = g_control_status;
        ULONG_PTR information = g_control_information;
        // Success with information 0 reports the smaller buffer length: 16 bytes in and 8 out
        // report 8.
        if (NT_SUCCESS(status) && information == 0) {
            information = std::min(stack->Parameters.DeviceIoControl.InputBufferLength,
                                   stack->Parameters.DeviceIoControl.OutputBufferLength);
        }
        guard.unlock();
        return complete(irp, status, information);
    }
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
        if (g_pend) {
            // The lock stays held while the IRP is queued; complete_oldest, cleanup or stop
            // completes it later.
            IoMarkIrpPending(irp);
            g_pending.push_back(irp);
            return STATUS_PENDING;
        }
        guard.unlock();
        // Without pending, a transfer completes at once, reporting its full requested length.
        return complete(irp, STATUS_SUCCESS,
                        stack->MajorFunction == IRP_MJ_READ ? stack->Parameters.Read.Length : stack->Parameters.Write.Length);
    default:
        guard.unlock();
        return complete(irp, STATUS_SUCCESS, 0);
    }
}

} // namespace

void start()
{
    g_driver = platform::io_create_driver_object(L"k32test", "");
    for (auto &entry : g_driver->MajorFunction) {
        entry = dispatch;
    }
    UNICODE_STRING name{};
    RtlInitUnicodeString(&name, L"\\Device\\K32Test");
    IoCreateDevice(g_driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_device);
    g_device->Flags |= DO_BUFFERED_IO;
    g_device->Flags &= ~DO_DEVICE_INITIALIZING;
    platform::device_node fields;
    fields.instance_id = L"USB\\VID_1234&PID_0001\\K32";
    fields.service = L"K32TEST";
    platform::pnp_create_node(g_device, fields);
    // The globals outlive each test, so the queue, record, mutex and gate are all reinitialized
    // here; the gate starts closed.
    std::lock_guard<std::mutex> guard(g_lock);
    g_control_status = STATUS_SUCCESS;
    g_control_information = 0;
    g_pend = false;
    g_pending.clear();
    g_majors.clear();
    KeInitializeMutex(&g_mutex, 0);
    KeInitializeEvent(&g_gate, NotificationEvent, FALSE);
    g_holding = false;
}

void stop()
{
    // Pending IRPs are cancelled before the device they were sent to is deleted.
    cancel_all_pending();
    IoDeleteDevice(g_device);
    platform::io_discard_driver_object(g_driver);
    g_device = nullptr;
    g_driver = nullptr;
}

void set_control_result(NTSTATUS status, ULONG_PTR information)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_control_status = status;
    g_control_information = information;
}

void set_pend_transfers(bool pend)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_pend = pend;
}

ULONG pending_count()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return (ULONG)g_pending.size();
}

// Completes in arrival order, oldest first, and returns false when nothing is pending.
bool complete_oldest(NTSTATUS status, ULONG_PTR information)
{
    PIRP irp = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_pending.empty()) {
            return false;
        }
        irp = g_pending.front();
        g_pending.pop_front();
    }
    complete(irp, status, information);
    return true;
}

std::vector<UCHAR> majors()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_majors;
}

bool holding_mutex()
{
    return g_holding.load();
}

LONG mutex_state()
{
    // The kernel mutex's signal state, which tells a test whether the hold request still owns it.
    return KeReadStateMutex(&g_mutex);
}

void open_gate()
{
    KeSetEvent(&g_gate, IO_NO_INCREMENT, FALSE);
}

void set_power_state(ULONG device_power_state)
{
    // The device node's power state is written only under the PnP lock.
    platform::pnp_lock();
    platform::pnp_node_of(g_device)->device_power_state = device_power_state;
    platform::pnp_unlock();
}

void mark_removed()
{
    platform::pnp_mark_removed(g_device);
}

} // namespace file_test_driver
