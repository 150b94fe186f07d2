/*
 * Implements the recursive write lock a format converter owns, the default upstream forwarding of
 * operations that reach a converter's output, and the teardown of converters that own their pins.
 * The lock keeps one owner thread and a depth under a mutex. UnlockAll hands back the whole depth
 * so that Restore can take the lock again at the same nesting.
 */
#include "platform/pins/OWFormatConverter.h"

namespace kv {

// ---------------------------------------------------------------- TOWSimpleLock

bool TOWSimpleLock::WriteLock() {
  std::unique_lock lock(FMutex);
  const auto self = std::this_thread::get_id();
  // The owning thread passes straight through, so nested calls only raise the depth; any other
  // thread waits until the depth is back to zero.
  FFree.wait(lock, [&] { return FDepth == 0 || FOwner == self; });
  FOwner = self;
  ++FDepth;
  return true;
}

void TOWSimpleLock::WriteUnlock() {
  std::lock_guard lock(FMutex);
  // A call from a thread that does not hold the lock, or a call with nothing held, is ignored and
  // leaves the depth unchanged.
  if (FDepth == 0 || FOwner != std::this_thread::get_id()) return;
  if (--FDepth == 0) {
    FOwner = std::thread::id();
    FFree.notify_all();
  }
}

TLockHold TOWSimpleLock::UnlockAll() {
  std::lock_guard lock(FMutex);
  TLockHold hold;
  if (FDepth > 0 && FOwner == std::this_thread::get_id()) {
    // Three nested WriteLock calls give Write = 3 here, and Restore adds those 3 back.
    hold.Write = FDepth;
    FDepth = 0;
    FOwner = std::thread::id();
    FFree.notify_all();
  }
  return hold;
}

void TOWSimpleLock::Restore(const TLockHold& AHold) {
  // A hold taken by a thread that was not the owner carries no depth, so nothing is restored.
  if (AHold.Write <= 0) return;
  std::unique_lock lock(FMutex);
  const auto self = std::this_thread::get_id();
  FFree.wait(lock, [&] { return FDepth == 0 || FOwner == self; });
  FOwner = self;
  FDepth += AHold.Write;
}

// ---------------------------------------------------------------- TOWFormatConverter

TOWNotifyResult TOWFormatConverter::OutputOperation(TOWPin& ASender, const TGUID& ADataTypeID,
                                                    TOWNotifyState AState, const TOWOperationRef& AOperation) {
  (void)ASender;
  (void)ADataTypeID;
  (void)AState;
  // The sender, data type and state are dropped, and the operation goes upstream through the input
  // pin unchanged.
  return InputPin().Notify(AOperation);
}

TOWBasicPinNotificationEvent TOWFormatConverter::OutputHandler() {
  return [this](TOWPin& ASender, const TGUID& ADataTypeID, TOWNotifyState AState, const TOWOperationRef& AOp) {
    return OutputOperation(ASender, ADataTypeID, AState, AOp);
  };
}

// ---------------------------------------------------------------- TOWBasicFormatConverter

TOWBasicFormatConverter::~TOWBasicFormatConverter() {
  // Both pins are unlinked while both still exist, and only then are they freed.
  if (FInput) FInput->DisconnectAll();
  if (FOutput) FOutput->DisconnectAll();
  FInput.reset();
  FOutput.reset();
}

}  // namespace kv
