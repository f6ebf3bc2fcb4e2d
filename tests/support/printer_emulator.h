#pragma once
// A receipt printer on a loopback TCP port for tests: it records every byte it receives, answers the
// real-time status requests (DLE EOT 1 to 4) with a status the test sets, can stay silent, and can
// drop a connection after a number of bytes. Like a real printer it serves one client at a time.
// It answers a process ID request (GS ( H, function 48) once everything before it is received, as
// a printer does once everything before it is printed, unless told not to.
// DecodeEscPos turns what it received into text lines and named commands, so that a test reads
// like the ticket.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::testing {

class PrinterEmulator {
 public:
  /// What the printer reports, as its four status bytes show it.
  enum class Condition { kOk, kPaperNearEnd, kPaperOut, kCoverOpen, kOffline, kError };

  PrinterEmulator();
  ~PrinterEmulator();
  PrinterEmulator(const PrinterEmulator&) = delete;
  PrinterEmulator& operator=(const PrinterEmulator&) = delete;

  uint16_t Port() const;
  /// "tcp://127.0.0.1:<port>", the agent's -output for this printer.
  std::string URL() const;

  /// The answers to DLE EOT 1 to 4 from now on.
  void SetCondition(Condition c);
  void SetStatus(const std::array<uint8_t, 4>& answers);
  /// When true, status requests get no answer.
  void SetSilent(bool silent);
  /// Resets each connection once it has received `n` bytes (0: never).
  void DropAfter(std::size_t n);
  /// When false, process ID requests get no answer, as from a printer without the command.
  void SetConfirms(bool confirms);
  /// Called on the printer's own thread each time a ticket is cut, with the number of cuts so
  /// far, before anything after the cut is answered: the moment the ticket is on paper.
  void OnCut(std::function<void(std::size_t)> hook);

  /// Every byte received, over all connections, in order.
  std::string Received() const;
  /// Received() decoded, without the status and process ID requests: what went on paper.
  std::vector<std::string> Printed() const;
  /// Tickets cut so far.
  std::size_t Cuts() const;
  /// Process ID requests answered so far.
  std::size_t Confirmations() const;
  /// Connections accepted so far.
  std::size_t Connections() const;
  /// Waits until `n` connections have been served to their end.
  bool WaitServed(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  /// The four status bytes of a condition.
  static std::array<uint8_t, 4> StatusOf(Condition c);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

/// The ESC/POS commands in `bytes` as "[name args]" lines, and the text between line feeds as lines
/// of their own; bytes from 0x80 on are shown as "\xNN".
std::vector<std::string> DecodeEscPos(std::string_view bytes);

}  // namespace orvanta::testing
