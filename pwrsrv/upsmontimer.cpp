/*
 * Binds a fixed-interval timer to its owner, which does the tick's work.
 */
#include "upsmontimer.h"

#include "srvclass.h"

UPSMonTimer::UPSMonTimer(SrvClass* owner) : owner_(owner) { SetInterval(kIntervalMs); }

UPSMonTimer::~UPSMonTimer() { EndThread(); }

void UPSMonTimer::OnTimer() { owner_->OnMonTimer(); }
