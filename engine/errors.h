// The failures of the system as exceptions. Each kind is a class so that callers can tell
// them apart; every message is the text the user reads, without the error display's final
// full stop. Nothing below the front ends catches these.
#pragma once

#include <stdexcept>
#include <string>

namespace zentrova {

class Exception : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class EOutOfResources : public Exception {
  public:
    using Exception::Exception;
};
class EOutOfMemory : public Exception {
  public:
    using Exception::Exception;
};
class EInvalidGraphicOperation : public Exception {
  public:
    using Exception::Exception;
};
class EInvalidGraphic : public Exception {
  public:
    using Exception::Exception;
};
// A source bitmap the reader will not read (bit depth, compression, size, no pixel rows).
class EBitmapFormatError : public EInvalidGraphic {
  public:
    using EInvalidGraphic::EInvalidGraphic;
};
class EJPEG : public EInvalidGraphic {
  public:
    using EInvalidGraphic::EInvalidGraphic;
};
class EStreamError : public Exception {
  public:
    using Exception::Exception;
};
class EFileStreamError : public EStreamError {
  public:
    using EStreamError::EStreamError;
};
class EFOpenError : public EFileStreamError {
  public:
    using EFileStreamError::EFileStreamError;
};
class EFCreateError : public EFileStreamError {
  public:
    using EFileStreamError::EFileStreamError;
};
class EFWriteError : public EFileStreamError {
  public:
    using EFileStreamError::EFileStreamError;
};
// A worker thread could not be started (the system is out of threads or memory for stacks).
class EThread : public Exception {
  public:
    using Exception::Exception;
};
class EInOutError : public Exception {
  public:
    using Exception::Exception;
};
// A pass stopped on request (Ctrl-C in the command line); not a fault of the input.
class EAbort : public Exception {
  public:
    using Exception::Exception;
};

// strerror(Error) without its trailing blanks, line breaks and full stops.
std::string SystemErrorText(int Error);

// The text the error display shows for Message: a full stop is added when Message is not empty
// and its last character's code is above 46 (so after letters and digits, not after "." or "!").
std::string ErrorDisplayText(const std::string& Message);

// FileName made absolute against the current folder, "." and ".." resolved, links kept.
// An empty name stays empty.
std::string ExpandFileName(const std::string& FileName);

// The message of the file-open, file-create and file-write failures.
std::string FileErrorMessage(const char* What, const std::string& FileName, int Error);

} // namespace zentrova
