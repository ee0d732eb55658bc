/* The 103 C exports of korcfg.so in binding order, as an X-macro: X(name) per
   export. KorCfgDL builds its table from it, and the tests check the library's
   dynamic symbols and build fake libraries with it. Plain C, no includes. */
#ifndef KORCFGEXPORTS_H
#define KORCFGEXPORTS_H

#define KORCFG_EXPORTS(X)                                                              \
  /* system and installation information */                                            \
  X(CurrentUserIsAdmin) X(GetOSVersionInfo) X(OpenEnumSerialPorts) X(GetEnumSerialPorts) \
  X(CloseEnumSerialPorts) X(GetKorvalentInstalledModules) X(GetKorvalentVersionInfo)   \
  /* UPS list and server lists */                                                      \
  X(GetUpsListCount) X(GetUpsListItem) X(AddUpsListItem) X(RemUpsListItem)             \
  X(OpenServerList) X(GetServerListCount) X(GetServerListItem) X(AddServerListItem)    \
  X(RemServerListItem) X(ClearServerList) X(CloseServerList) X(GetServerListItem2)     \
  X(AddServerListItem2) X(RemServerListItem2)                                          \
  /* UPS types, model names and capability masks */                                    \
  X(OpenUPSTypeList) X(GetUPSTypeListCount) X(GetUPSTypeListItem)                      \
  X(GetUPSTypeListItemByType) X(CloseUPSTypeList) X(GetUPSModelName)                   \
  X(GetUPSCapabilities)                                                                \
  /* per-UPS server settings */                                                        \
  X(GetPwrSrvConfig) X(GetPwrSrvDefConfig) X(SetPwrSrvConfig)                          \
  /* shutdown-agent and client settings */                                             \
  X(GetShutSrvConfig) X(GetShutSrvDefConfig) X(SetShutSrvConfig) X(GetClientConfig)    \
  X(GetClientDefConfig) X(SetClientConfig)                                             \
  /* language strings */                                                               \
  X(OpenLang) X(CloseLang) X(GetLangStr) X(GetSystemLangStr) X(GetLangCount)           \
  X(GetLangDesc) X(SetLangStr)                                                         \
  /* power schedules */                                                                \
  X(OpenProgList) X(CloseProgList) X(GetProgListRegCount) X(GetProgListRegByIndex)     \
  X(AddProgListReg) X(RemProgListReg) X(ClearProgList)                                 \
  /* log reader */                                                                     \
  X(LogReaderOpen) X(LogReaderClose) X(LogReaderRegCount) X(LogReaderReadReg)          \
  X(LogReaderCountEvents) X(LogReaderTimeEvents) X(LogReaderTimeEvents2)               \
  /* schedule dates */                                                                 \
  X(DecodeProgDateTime) X(EncodeProgDateTime)                                          \
  /* services and processes */                                                         \
  X(OpenSvcManager) X(CloseSvcManager) X(GetSvcStatus) X(SvcStart) X(SvcStop)          \
  X(SvcRestart) X(SetSvcAuto) X(GetProcStatus) X(KillProc) X(CreateNewProc)            \
  X(GetProcAuto) X(SetProcAuto) X(AlreadyRunning)                                      \
  /* browse lists */                                                                   \
  X(OpenBrwsList) X(CloseBrwsList) X(GetBrwsGroupsCount) X(GetBrwsGroupByIndex)        \
  X(ClearBrwsGroupsList) X(RemoveBrwsGroupByGroup) X(RemoveBrwsGroup) X(AddBrwsGroup)  \
  X(EditBrwsGroup) X(GetBrwsComputersCount) X(GetBrwsComputerByIndex)                  \
  X(ClearBrwsComputersList) X(RemoveBrwsComputerByGroup) X(RemoveBrwsComputer)         \
  X(AddBrwsComputer) X(EditBrwsComputer) X(GetBrwsNobreaksCount)                       \
  X(GetBrwsNobreakByIndex) X(ClearBrwsNobreaksList) X(RemoveBrwsNobreakByComputer)     \
  X(RemoveBrwsNobreak) X(AddBrwsNobreak) X(EditBrwsNobreak) X(UpdateBrwsFileDate)      \
  X(GetBrwsFileDate)                                                                   \
  /* cloud settings */                                                                 \
  X(GetKorCloudConfig) X(GetKorCloudDefConfig) X(SetKorCloudConfig)                    \
  /* the agent's mail CA file, the lines on settings values cut or not used */        \
  X(GetShutSrvMailCaFile) X(TakeSettingsNotes)

#endif /* KORCFGEXPORTS_H */
