// The suite's TCP client: a blocking IPv4 client that, once started, keeps itself
// connected to one host and port through a reconnect timer, and exchanges either
// fixed-size requests (the client library's 4096-byte frames) or text lines with a
// terminator (the mail client). Subclasses hook OnConnect and OnDisconnect and may
// replace Start and Stop.
//
// Threads: the reconnect timer's thread makes the connection attempts (only while the
// client is disconnected) and calls OnConnect; the owner's thread makes the exchanges
// (only while connected). The client has no lock: owners serialise their own exchanges
// and their calls of Start, Stop and the setters.
//
// Each attempt looks the host name up again, bounded like the connect by the time-out
// and by Stop: the lookup runs on a thread of its own, and one that does not finish in
// time is given up and left to end by itself, not waited for, so a name server that
// never answers holds neither an attempt nor Stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "thclass.h"

class TCPIPCli;

// The reconnect timer of one TCPIPCli: every connect delay, counted from the end of the
// previous attempt, it makes a connection attempt while its owner is disconnected. While
// the owner is connected it is paused.
class TmrConn : public TmrClass {
 public:
  explicit TmrConn(TCPIPCli* owner);
  ~TmrConn() override;
  void OnTimer() override;

 private:
  TCPIPCli* owner_;
};

class TCPIPCli {
 public:
  TCPIPCli();
  TCPIPCli(const TCPIPCli&) = delete;
  TCPIPCli& operator=(const TCPIPCli&) = delete;

  // Called on the reconnect timer's thread after each successful connection.
  virtual void OnConnect(const std::string& host, uint32_t port);
  // Called by Stop and by every exchange that finds the connection lost, on that thread.
  virtual void OnDisconnect(const std::string& host, uint32_t port);
  // A line for the owner's log (the name lookups' cap refusing and letting go again, each
  // change once per process), on the reconnect timer's thread; by default on standard error.
  virtual void OnLog(const std::string& text);
  // Stops the client. A subclass that overrides the hooks calls Stop in its own
  // destructor, so that no hook runs on a half-destroyed object.
  virtual ~TCPIPCli();

  // The limit of every wait for the peer (line read idle time, request reply, name
  // lookup, connect, send); default 30000 ms. 0 and the current value are ignored; a new value restarts
  // a started client.
  virtual void SetTimeOut(uint32_t ms);
  virtual uint32_t GetTimeOut();
  // The reconnect timer's interval; default 2000 ms. As SetTimeOut.
  virtual void SetConnectDelay(uint32_t ms);
  virtual uint32_t GetConnectDelay();
  // A port above 65535 is ignored. Otherwise sets both (null host: empty, meaning
  // 127.0.0.1) and restarts a started client, even with unchanged values.
  virtual void SetIPPort(const std::string& host, uint32_t port);
  virtual void SetIPPort(const char* host, uint32_t port);
  virtual void GetIPPort(std::string& host, uint32_t* port);

  // SetIPPort, then Start().
  virtual bool Start(const std::string& host, uint32_t port);
  virtual bool Start(const char* host, uint32_t port);
  // Starts the reconnect timer; the first attempt comes one connect delay later. True.
  virtual bool Start();
  // Ends the timer, closes the socket and calls OnDisconnect (when started). True when
  // not started; otherwise whether closing the socket succeeded (false when no attempt
  // had created one yet).
  virtual bool Stop();
  virtual bool IsConnected();

  // Sends length bytes and reads exactly length bytes of reply into the same buffer
  // (at most the time-out); false and disconnected on failure.
  virtual bool SendRequest(char* buffer, uint32_t length);
  // One send of all length bytes; the result is the connected flag afterwards.
  virtual bool WriteToServer(const char* data, uint32_t length);
  // line + terminator in one send; the one-argument form ends the line with "\n".
  virtual bool WriteLineToServer(const std::string& line, const std::string& terminator);
  virtual bool WriteLineToServer(const std::string& line);
  // Exact read of length bytes (see below).
  virtual bool ReadFromServer(char* buffer, uint32_t length);
  // Receives until length bytes arrived, the peer closed, an error, or the time-out
  // passed; stores the count when received is given. exact: the connection counts as
  // lost unless all length bytes came, and that is the result. Not exact: the result is
  // false only for an error or the time-out, and the connection flag is left alone.
  virtual bool ReadFromServer(char* buffer, uint32_t length, uint32_t* received, bool exact);
  // Receives until the terminator arrives; line gets the text before it, and the bytes
  // after it stay for the next read. Fails, disconnected, when the time-out passes
  // without any data (counted again from each received piece) or a receive fails.
  virtual bool ReadLineFromServer(std::string& line, const std::string& terminator);
  virtual bool ReadLineFromServer(std::string& line);
  // WriteLineToServer, then ReadLineFromServer into the same string.
  virtual bool SendLineRequest(std::string& line, const std::string& terminator);
  virtual bool SendLineRequest(std::string& line);

  // The IPv4 address of a dotted decimal text, in network byte order (each group taken
  // modulo 256, at most four groups from the right; 0 for a text without digits).
  static uint32_t IPStrToIPLong(const char* text);
  static uint32_t IPStrToIPLong(const std::string& text);
  // An address in network byte order as dotted decimal text.
  static std::string IPLongToIPStr(uint32_t address);

 protected:
  // The connected socket (-1 when none), for a subclass that layers a protocol over the
  // connection (the mail client's TLS after STARTTLS). The client keeps owning it and
  // closes it in Stop.
  int GetSocket() const { return socket_; }

 private:
  friend class TmrConn;

  // One connection attempt, on the reconnect timer's thread.
  void Connect(TmrConn& timer);
  // Sets a millisecond setting (0 and the current value ignored), restarting a started client.
  void ChangeSetting(std::atomic<uint32_t>& setting, uint32_t ms);
  // The connected flag goes false, the reconnect timer resumes and OnDisconnect is called.
  void Disconnected();
  // Restarts the reconnect timer, paused while connected, in the phase it ticked in.
  void ResumeAttempts();
  // Waits (at most ms) for data and receives up to length bytes: > 0 the count, 0 the
  // peer closed, -1 an error, -2 nothing arrived in time.
  long Receive(char* buffer, uint32_t length, uint32_t ms);

  std::unique_ptr<TmrConn> timer_;
  uint32_t port_ = 80;
  std::string host_;
  std::atomic<bool> connected_{false};
  bool started_ = false;
  std::atomic<uint32_t> connectDelay_{2000};
  std::atomic<uint32_t> timeOut_{30000};
  uint32_t connectedAt_ = 0;  // monotonic tick of the last successful attempt
  int socket_ = -1;
  // Bytes that arrived after a line's terminator, for the next read of this connection.
  std::string pending_;
};
