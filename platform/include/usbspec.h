// Standard USB descriptors, request codes and descriptor-type constants as they appear on the
// wire: every descriptor struct is byte-packed and little-endian, with the sizes of the bus.
#pragma once
#include <ntdef.h>

// Codes for bDescriptorType, and for the high byte of a GET_DESCRIPTOR wValue. The gap at 0x09 and
// 0x0A means a walker meets those codes only as types it does not know.
#define USB_DEVICE_DESCRIPTOR_TYPE 0x01
#define USB_CONFIGURATION_DESCRIPTOR_TYPE 0x02
#define USB_STRING_DESCRIPTOR_TYPE 0x03
#define USB_INTERFACE_DESCRIPTOR_TYPE 0x04
#define USB_ENDPOINT_DESCRIPTOR_TYPE 0x05
#define USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE 0x06
#define USB_OTHER_SPEED_CONFIGURATION_DESCRIPTOR_TYPE 0x07
#define USB_INTERFACE_POWER_DESCRIPTOR_TYPE 0x08
#define USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE 0x0B

// Type goes in the high byte and index in the low byte: (USB_STRING_DESCRIPTOR_TYPE, 2) gives
// 0x0302. The index is not masked before the OR, so it must be 0..255 or it spills into the type
// byte.
#define USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(d, i) ((USHORT)((USHORT)(d) << 8 | (i)))

// bRequest values of the standard requests. They apply only when the type field of bmRequestType
// is BMREQUEST_STANDARD.
#define USB_REQUEST_GET_STATUS 0x00
#define USB_REQUEST_CLEAR_FEATURE 0x01
#define USB_REQUEST_SET_FEATURE 0x03
#define USB_REQUEST_SET_ADDRESS 0x05
#define USB_REQUEST_GET_DESCRIPTOR 0x06
#define USB_REQUEST_SET_DESCRIPTOR 0x07
#define USB_REQUEST_GET_CONFIGURATION 0x08
#define USB_REQUEST_SET_CONFIGURATION 0x09
#define USB_REQUEST_GET_INTERFACE 0x0A
#define USB_REQUEST_SET_INTERFACE 0x0B
#define USB_REQUEST_SYNC_FRAME 0x0C

// bmRequestType fields of a setup packet.
#define BMREQUEST_HOST_TO_DEVICE 0
// These are field values, not masks in position. Direction goes to bit 7, type to bits 6..5 and
// recipient to bits 4..0. For example, (BMREQUEST_DEVICE_TO_HOST << 7) | (BMREQUEST_STANDARD << 5)
// | BMREQUEST_TO_DEVICE gives 0x80, the bmRequestType of a standard GET_DESCRIPTOR.
#define BMREQUEST_DEVICE_TO_HOST 1
#define BMREQUEST_STANDARD 0
#define BMREQUEST_CLASS 1
#define BMREQUEST_VENDOR 2
#define BMREQUEST_TO_DEVICE 0
#define BMREQUEST_TO_INTERFACE 1
#define BMREQUEST_TO_ENDPOINT 2
#define BMREQUEST_TO_OTHER 3

// The transfer type is bits 1..0 of an endpoint's bmAttributes. For 0x05, 0x05 & 0x03 = 0x01,
// which is isochronous.
#define USB_ENDPOINT_TYPE_MASK 0x03
#define USB_ENDPOINT_TYPE_CONTROL 0x00
#define USB_ENDPOINT_TYPE_ISOCHRONOUS 0x01
#define USB_ENDPOINT_TYPE_BULK 0x02
#define USB_ENDPOINT_TYPE_INTERRUPT 0x03
#define USB_ENDPOINT_DIRECTION_MASK 0x80
// Direction is bit 7 of bEndpointAddress: 0x81 is IN and 0x02 is OUT. DIRECTION_IN yields 0x80
// rather than 1, so test it for nonzero and never compare it with TRUE.
#define USB_ENDPOINT_DIRECTION_OUT(addr) (!((addr) & USB_ENDPOINT_DIRECTION_MASK))
#define USB_ENDPOINT_DIRECTION_IN(addr) ((addr) & USB_ENDPOINT_DIRECTION_MASK)
// The endpoint number is the low four bits: 0x81 & 0x0F = 1. Bits 6..4 are not part of it.
#define USB_ENDPOINT_ADDRESS_MASK 0x0F

// Isochronous synchronisation and usage bits of an endpoint's bmAttributes.
#define USB_ENDPOINT_SYNC_TYPE_MASK 0x0C
// These values are already in position for bits 3..2, so mask and compare without shifting. For
// 0x05, 0x05 & 0x0C = 0x04, which is asynchronous.
#define USB_ENDPOINT_SYNC_NONE 0x00
#define USB_ENDPOINT_SYNC_ASYNCHRONOUS 0x04
#define USB_ENDPOINT_SYNC_ADAPTIVE 0x08
#define USB_ENDPOINT_SYNC_SYNCHRONOUS 0x0C
// Usage sits in bits 5..4, also in position. For 0x11, 0x11 & 0x30 = 0x10, which is a feedback
// endpoint.
#define USB_ENDPOINT_USAGE_MASK 0x30
#define USB_ENDPOINT_USAGE_DATA 0x00
#define USB_ENDPOINT_USAGE_FEEDBACK 0x10
#define USB_ENDPOINT_USAGE_IMPLICIT_FEEDBACK 0x20

// wMaxPacketSize of a high-speed endpoint: bits 10..0 the size, bits 12..11 the extra
// transactions per microframe.
#define USB_ENDPOINT_MAX_PACKET_SIZE_MASK 0x07FF
// For wMaxPacketSize 0x1400: the size is 0x1400 & 0x07FF = 0 and the extra count is (0x1400 >> 11)
// & 3 = 2, so three transactions per microframe. For 0x1400 | 0x400 = 0x1800: the size is 0 and
// the extra count is 3.
#define USB_ENDPOINT_ADDITIONAL_TRANSACTIONS(wMaxPacketSize) (((wMaxPacketSize) >> 11) & 0x03)

// Bits of a configuration's bmAttributes. Bit 7 is set on every descriptor, so BUS_POWERED can't
// tell bus power from self power; SELF_POWERED decides that.
#define USB_CONFIG_POWERED_MASK 0xC0
#define USB_CONFIG_BUS_POWERED 0x80
#define USB_CONFIG_SELF_POWERED 0x40
#define USB_CONFIG_REMOTE_WAKEUP 0x20

// A bDeviceClass of zero leaves the class to each interface descriptor.
#define USB_DEVICE_CLASS_RESERVED 0x00
#define USB_DEVICE_CLASS_AUDIO 0x01
#define USB_DEVICE_CLASS_HUMAN_INTERFACE 0x03
#define USB_DEVICE_CLASS_MISCELLANEOUS 0xEF
#define USB_DEVICE_CLASS_APPLICATION_SPECIFIC 0xFE
#define USB_DEVICE_CLASS_VENDOR_SPECIFIC 0xFF

// Feature selectors for the wValue of SET_FEATURE and CLEAR_FEATURE. Endpoint stall goes with
// recipient endpoint and remote wakeup with recipient device.
#define USB_FEATURE_ENDPOINT_STALL 0x0000
#define USB_FEATURE_REMOTE_WAKEUP 0x0001

#pragma pack(push, 1)

// Every descriptor starts with these two bytes. A reader walks a configuration blob by advancing
// bLength bytes each step, so it must stop on a bLength below 2, which cannot advance it.
typedef struct _USB_COMMON_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
} USB_COMMON_DESCRIPTOR, *PUSB_COMMON_DESCRIPTOR;

// The 18-byte device descriptor. Multi-byte fields are little-endian: bcdUSB 0x0200 is USB 2.0.
// Reading them straight through the struct is correct only on a little-endian host.
typedef struct _USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
} USB_DEVICE_DESCRIPTOR, *PUSB_DEVICE_DESCRIPTOR;

// Describes the device at the speed it is not running at. bReserved must read zero.
typedef struct _USB_DEVICE_QUALIFIER_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    UCHAR bNumConfigurations;
    UCHAR bReserved;
} USB_DEVICE_QUALIFIER_DESCRIPTOR, *PUSB_DEVICE_QUALIFIER_DESCRIPTOR;

// wTotalLength counts this 9-byte header plus every interface, endpoint and class descriptor after
// it. A host therefore reads 9 bytes first and then wTotalLength bytes. MaxPower is in 2 mA units
// for full and high speed.
typedef struct _USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT wTotalLength;
    UCHAR bNumInterfaces;
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    UCHAR MaxPower;
} USB_CONFIGURATION_DESCRIPTOR, *PUSB_CONFIGURATION_DESCRIPTOR;

// Groups bInterfaceCount consecutive interfaces, starting at bFirstInterface, into one function.
typedef struct _USB_INTERFACE_ASSOCIATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bFirstInterface;
    UCHAR bInterfaceCount;
    UCHAR bFunctionClass;
    UCHAR bFunctionSubClass;
    UCHAR bFunctionProtocol;
    UCHAR iFunction;
} USB_INTERFACE_ASSOCIATION_DESCRIPTOR, *PUSB_INTERFACE_ASSOCIATION_DESCRIPTOR;

// One descriptor per alternate setting. bNumEndpoints leaves out endpoint 0.
typedef struct _USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
} USB_INTERFACE_DESCRIPTOR, *PUSB_INTERFACE_DESCRIPTOR;

// The 7-byte standard endpoint descriptor. Audio class 1 endpoints are 9 bytes long and carry
// bRefresh and bSynchAddress after these fields; read those through the byte buffer.
typedef struct _USB_ENDPOINT_DESCRIPTOR {
    // bLength can exceed sizeof (9 on audio class 1 endpoints), so step by bLength and never by
    // sizeof.
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    USHORT wMaxPacketSize;
    UCHAR bInterval;
} USB_ENDPOINT_DESCRIPTOR, *PUSB_ENDPOINT_DESCRIPTOR;

// String descriptors carry UTF-16LE code units. They are declared as 16-bit integers, not as
// WCHAR (which is wider here), and are decoded explicitly by whoever reads them.
typedef struct _USB_STRING_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    // The one-element array only marks where the code units start. Their count is (bLength - 2) /
    // 2, so bLength 10 holds 4 units. sizeof includes one unit, so the header size is
    // offsetof(bString).
    USHORT bString[1];
} USB_STRING_DESCRIPTOR, *PUSB_STRING_DESCRIPTOR;

// The eight bytes of a control transfer's setup stage.
typedef struct _USB_DEFAULT_PIPE_SETUP_PACKET {
    // Bit 7 gives the direction of the data stage. wLength 0 means there is no data stage.
    UCHAR bmRequestType;
    UCHAR bRequest;
    // Little-endian on the wire, like wIndex and wLength.
    USHORT wValue;
    USHORT wIndex;
    USHORT wLength;
} USB_DEFAULT_PIPE_SETUP_PACKET, *PUSB_DEFAULT_PIPE_SETUP_PACKET;

#pragma pack(pop)

// These pin the wire layout. A change to packing or to a field's type breaks the build instead of
// misreading bytes from the bus.
static_assert(sizeof(USB_COMMON_DESCRIPTOR) == 2);
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, bcdUSB) == 2);
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, idVendor) == 8);
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, idProduct) == 10);
static_assert(sizeof(USB_DEVICE_QUALIFIER_DESCRIPTOR) == 10);
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(offsetof(USB_CONFIGURATION_DESCRIPTOR, wTotalLength) == 2);
static_assert(offsetof(USB_CONFIGURATION_DESCRIPTOR, bNumInterfaces) == 4);
static_assert(offsetof(USB_CONFIGURATION_DESCRIPTOR, bmAttributes) == 7);
static_assert(sizeof(USB_INTERFACE_ASSOCIATION_DESCRIPTOR) == 8);
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);
static_assert(offsetof(USB_ENDPOINT_DESCRIPTOR, wMaxPacketSize) == 4);
// Four bytes: the header plus the one placeholder code unit.
static_assert(sizeof(USB_STRING_DESCRIPTOR) == 4);
static_assert(sizeof(USB_DEFAULT_PIPE_SETUP_PACKET) == 8);
