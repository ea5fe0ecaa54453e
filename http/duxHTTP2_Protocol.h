#pragma once
// The numbers of the HTTP/2 wire protocol (RFC 9113) in one place: frame types, flag bits, SETTINGS
// identifiers, error codes and the protocol's default sizes. The frame layer, the connection and the tests all
// name them from here.

#include <cstddef>
#include <cstdint>

// ---- Frame types --------------------------------------------------------------------------------------------

enum class Th2FrameType : uint8_t {
  h2ftDATA = 0,
  h2ftHEADERS = 1,
  h2ftPRIORITY = 2,
  h2ftRST_STREAM = 3,
  h2ftSETTINGS = 4,
  h2ftPUSH_PROMISE = 5,
  h2ftPING = 6,
  h2ftGOAWAY = 7,
  h2ftWINDOW_UPDATE = 8,
  h2ftCONTINUATION = 9,
  h2ftUNKNOWN = 10
};

// The type byte of a frame header.
constexpr uint8_t H2TypeByte(Th2FrameType aType) { return static_cast<uint8_t>(aType); }

// ---- Flag bits of the frame header --------------------------------------------------------------------------

constexpr uint8_t H2_FLAG_END_STREAM = 0x01;
constexpr uint8_t H2_FLAG_ACK = 0x01;
constexpr uint8_t H2_FLAG_END_HEADERS = 0x04;
constexpr uint8_t H2_FLAG_PADDED = 0x08;
constexpr uint8_t H2_FLAG_PRIORITY = 0x20;

// ---- Error codes ----------------------------------------------------------------------------------------------

enum class Th2ErrorCodes : uint32_t {
  h2erNO_ERROR = 0,
  h2erPROTOCOL_ERROR = 1,
  h2erINTERNAL_ERROR = 2,
  h2erFLOW_CONTROL_ERROR = 3,
  h2erSETTINGS_TIMEOUT = 4,
  h2erSTREAM_CLOSED = 5,
  h2erFRAME_SIZE_ERROR = 6,
  h2erREFUSED_STREAM = 7,
  h2erCANCEL = 8,
  h2erCOMPRESSION_ERROR = 9,
  h2erCONNECT_ERROR = 10,
  h2erENHANCE_YOUR_CALM = 11,
  h2erINADEQUATE_SECURITY = 12,
  h2erHTTP_1_1_REQUIRED = 13
};

// The 32-bit code of a GOAWAY or RST_STREAM payload.
constexpr uint32_t H2CodeValue(Th2ErrorCodes aCode) { return static_cast<uint32_t>(aCode); }

// ---- SETTINGS identifiers -------------------------------------------------------------------------------------

constexpr uint16_t H2_SETTINGS_HEADER_TABLE_SIZE = 1;
constexpr uint16_t H2_SETTINGS_ENABLE_PUSH = 2;
constexpr uint16_t H2_SETTINGS_MAX_CONCURRENT_STREAMS = 3;
constexpr uint16_t H2_SETTINGS_INITIAL_WINDOW_SIZE = 4;
constexpr uint16_t H2_SETTINGS_MAX_FRAME_SIZE = 5;
constexpr uint16_t H2_SETTINGS_MAX_HEADER_LIST_SIZE = 6;
constexpr uint16_t H2_SETTINGS_ENABLE_CONNECT_PROTOCOL = 8;

// ---- Sizes ------------------------------------------------------------------------------------------------------

constexpr std::size_t H2_FRAME_HEADER_SIZE = 9;
constexpr uint32_t H2_DEFAULT_HEADER_TABLE_SIZE = 4096;
constexpr uint32_t H2_DEFAULT_MAX_FRAME_SIZE = 16384;
constexpr uint32_t H2_MAX_FRAME_SIZE_LIMIT = 16777215;
constexpr int64_t H2_DEFAULT_WINDOW_SIZE = 65535;
constexpr int64_t H2_MAX_WINDOW_SIZE = 2147483647;
// "No limit" for the limits a SETTINGS parameter may leave open (MAX_CONCURRENT_STREAMS, MAX_HEADER_LIST_SIZE).
constexpr int64_t H2_UNLIMITED = -1;
constexpr const char* H2_CONNECTION_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
