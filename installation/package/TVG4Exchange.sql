-- The installation package of TVG4Exchange: the installer's tables, made into a SQLite
-- package file by the build (tvginstall build), which adds the Binary rows' data and
-- digests. The files come from the folder the package lies in (the build's binary
-- folder); test-libraries.txt there names the libraries that are never installed.

CREATE TABLE Property (Property TEXT PRIMARY KEY, Value TEXT);
CREATE TABLE Binary (Name TEXT PRIMARY KEY, Data BLOB, Digest TEXT);
CREATE TABLE Feature (Feature TEXT PRIMARY KEY, Title TEXT, Level INTEGER);
CREATE TABLE Component (Component TEXT PRIMARY KEY, ComponentId TEXT, Feature TEXT);
CREATE TABLE File (File TEXT PRIMARY KEY, Component TEXT, Source TEXT, Target TEXT, Mode TEXT);
CREATE TABLE SelfReg (Library TEXT, Export TEXT, Sequence INTEGER);
CREATE TABLE Registry (Registry TEXT PRIMARY KEY, Key TEXT, Name TEXT, Type TEXT, Value TEXT,
                       Condition TEXT);
CREATE TABLE RegLocator (Property TEXT PRIMARY KEY, Key TEXT, Name TEXT);
CREATE TABLE FileLocator (Property TEXT PRIMARY KEY, Path TEXT);
CREATE TABLE RemoveRegistry (Key TEXT PRIMARY KEY);
CREATE TABLE RemoveFile (Path TEXT PRIMARY KEY);
CREATE TABLE ServiceControl (Name TEXT PRIMARY KEY, Sequence INTEGER);
CREATE TABLE Upgrade (ProductCode TEXT PRIMARY KEY, Version TEXT);
CREATE TABLE CustomAction (Action TEXT PRIMARY KEY, Type INTEGER, Source TEXT, Target TEXT);
CREATE TABLE InstallExecuteSequence (Action TEXT PRIMARY KEY, Condition TEXT, Sequence INTEGER);
CREATE TABLE Answer (Id TEXT PRIMARY KEY, Answer TEXT);
CREATE TABLE Error (Error INTEGER PRIMARY KEY, Message TEXT);

INSERT INTO Property VALUES
  ('ProductCode', '{6B1E2A4C-3F5D-4E7A-9C1B-2D8F0A6E4B37}'),
  ('ProductName', 'TVG4Exchange'),
  ('ProductVersion', '5.5.2000.0'),
  ('Manufacturer', 'Quorvanta Lab'),
  ('INSTALLDIR', 'C:\Program Files\TVG4Exchange\'),
  ('RELEASE_FLAGS', 'ztr'),
  ('VersionNT', '502');

INSERT INTO Feature VALUES ('Server', 'Security server', 1);
INSERT INTO Component VALUES ('ServerFiles', '{3C9A7E21-6D4B-4F08-B2E5-91A4C7D3E6F0}', 'Server');

-- The programs, every product library, the anti-virus bases and rspamd's launcher.
INSERT INTO File VALUES
  ('zimtvgesrv', 'ServerFiles', 'zimtvgesrv', '', '750'),
  ('tvgsc', 'ServerFiles', 'tvgsc', '', '750'),
  ('tvgregsvr', 'ServerFiles', 'tvgregsvr', '', '750'),
  ('tvgreg', 'ServerFiles', 'tvgreg', '', '750'),
  ('tvgevents', 'ServerFiles', 'tvgevents', '', '750'),
  ('tvgenginehost', 'ServerFiles', 'tvgenginehost', '', '750'),
  ('tvgscan', 'ServerFiles', 'tvgscan', '', '750'),
  ('tvgstorehost', 'ServerFiles', 'tvgstorehost', '', '750'),
  ('tvgsmtphost', 'ServerFiles', 'tvgsmtphost', '', '750'),
  ('smtpreg', 'ServerFiles', 'smtpreg', '', '750'),
  ('tvginstall', 'ServerFiles', 'tvginstall', '', '750'),
  ('CfgXmlImport', 'ServerFiles', 'CfgXmlImport', '', '750'),
  ('basereload', 'ServerFiles', 'basereload', '', '750'),
  -- Run in the updater's run-as account, which needs to execute it and nothing more.
  ('tvgupdfetch', 'ServerFiles', 'tvgupdfetch', '', '755'),
  ('tvgmkupdate', 'ServerFiles', 'tvgmkupdate', '', '750'),
  ('tvgconsole', 'ServerFiles', 'tvgconsole', '', '750'),
  ('libraries', 'ServerFiles', '*.so', '', '640'),
  ('bases', 'ServerFiles', 'bases/*', 'bases/', '640'),
  ('rspamd', 'ServerFiles', 'rspamd', 'rspamd', '750');

INSERT INTO SelfReg VALUES
  ('libConfig.so', '', 1), ('libOutsideSections.so', '', 2), ('libTraceCfg.so', '', 3),
  ('libUpdStatCfg.so', '', 4), ('libStoreScanCfg.so', '', 5), ('libASRulesCfg.so', '', 6),
  ('libNoticeCfg.so', '', 7), ('libSpamLogCfg.so', '', 8), ('libSpamNetCfg.so', '', 9),
  ('libSpamBaseCfg.so', '', 10), ('libUpdater.so', '', 11), ('libScanKeeper.so', '', 12),
  ('libtvgstat.so', '', 13), ('libBlobStore.so', '', 14), ('libBackupVault.so', '', 15),
  ('libVaultJet.so', '', 16), ('libNotifier.so', '', 17), ('libTasker.so', '', 18),
  ('libtvgreps.so', '', 19), ('libScanner.so', '', 20), ('libEngineHost.so', '', 21),
  ('libtvgexchr.so', '', 22), ('libtvgcdo.so', '', 23), ('libtvgseo.so', '', 24),
  ('libtvg4esmtp.so', '', 25), ('libTVGAdmin.so', '', 26), ('libTVGSchedules.so', '', 27);

-- What the computer already has decides a few rows: a virtual server configured by
-- its administrator keeps its settings, and so do the store host's stores.
INSERT INTO RegLocator VALUES
  ('TVGVS1', 'Software\Microsoft\SMTPSVC\VirtualServers\1', 'LocalDomains'),
  ('TVGSH1', 'Software\TVG4Exchange\StoreHost', 'ScanExisting');
INSERT INTO FileLocator VALUES ('TVGCONFPRESENT', '[INSTALLDIR]zimtvgesrv.conf');

INSERT INTO Registry VALUES
  ('VirusScanKey', 'SYSTEM\CurrentControlSet\Services\MSExchangeIS\VirusScan', '', 'key', '', ''),
  ('EngineZimss', 'Software\TVG4Exchange\EngineHost\Engines', 'libZimssAdapter.so', 'sz', 'ZimssAdapter', ''),
  ('EngineSpam', 'Software\TVG4Exchange\EngineHost\Engines', 'libSpamEngineBridge.so', 'sz', 'SpamEngineBridge', ''),
  ('Vs1Bind', 'Software\Microsoft\SMTPSVC\VirtualServers\1', 'BindAddress', 'sz', '127.0.0.1', 'NOT TVGVS1'),
  ('Vs1Port', 'Software\Microsoft\SMTPSVC\VirtualServers\1', 'Port', 'dword', '2525', 'NOT TVGVS1'),
  ('Vs1Domains', 'Software\Microsoft\SMTPSVC\VirtualServers\1', 'LocalDomains', 'sz', 'example.test', 'NOT TVGVS1'),
  ('Vs1Delivery', 'Software\Microsoft\SMTPSVC\VirtualServers\1', 'DeliveryMode', 'sz', 'maildir', 'NOT TVGVS1'),
  ('Vs1Maildir', 'Software\Microsoft\SMTPSVC\VirtualServers\1', 'MaildirRoot', 'sz', 'C:\ProgramData\TVG4Exchange\Mail', 'NOT TVGVS1'),
  ('StoreHostScan', 'Software\TVG4Exchange\StoreHost', 'ScanExisting', 'dword', '1', 'NOT TVGSH1'),
  ('StoreHostStore1', 'Software\TVG4Exchange\StoreHost\Stores', 'First Storage Group', 'sz', 'C:\ProgramData\TVG4Exchange\Mail', 'NOT TVGSH1');

INSERT INTO RemoveRegistry VALUES
  ('Software\TVG4Exchange\EngineHost');
INSERT INTO RemoveFile VALUES ('[INSTALLDIR]zimtvgesrv.conf'),
  ('C:\ProgramData\Quorvanta Lab\AOOUYHPJKE11Y50092MEZ00_JAU23ZT5ZB4');

-- The services of the installation, stopped and deleted at its removal.
INSERT INTO ServiceControl VALUES
  ('TVGSmtpHost', 1), ('TVGStoreHost', 2), ('TVGRspamd', 3), ('QTVG4E', 4);

-- The earlier edition of this product, removed by an upgrade.
INSERT INTO Upgrade VALUES ('{9D0F9827-104C-4D83-A0FF-B9856B7B86BC}', '5.5.1354.0');

-- Type 1: an export of TVGInstDll; +1024 deferred (CustomActionData is the install
-- folder). Type 2: a program of the install folder; +64 its exit code is ignored.
INSERT INTO CustomAction VALUES
  ('RegisterInstallerInstance', 1, 'TVGInstDll', 'RegisterInstallerInstance'),
  ('VerifySystemRequirements', 1, 'TVGInstDll', 'VerifySystemRequirements'),
  ('CheckForPreviousVersions', 1, 'TVGInstDll', 'CheckForPreviousVersions'),
  ('CheckForThirdPartyAV', 1, 'TVGInstDll', 'CheckForThirdPartyAV'),
  ('IsUpgradeZimx', 1, 'TVGInstDll', 'IsUpgradeZimx'),
  ('IsUpgradeZtr', 1, 'TVGInstDll', 'IsUpgradeZtr'),
  ('GetAVState', 1, 'TVGInstDll', 'GetAVState'),
  ('EvaluateFeatureActions', 1, 'TVGInstDll', 'EvaluateFeatureActions'),
  ('SaveInstallParams', 1, 'TVGInstDll', 'SaveInstallParams'),
  ('CheckStopCluster', 1, 'TVGInstDll', 'CheckStopCluster'),
  ('StopExchangeStore', 1, 'TVGInstDll', 'StopExchangeStore'),
  ('StopIISServices', 1, 'TVGInstDll', 'StopIISServices'),
  ('StopAVService', 1, 'TVGInstDll', 'StopAVService'),
  ('StopASService', 1, 'TVGInstDll', 'StopASService'),
  ('StopRelAgent', 1, 'TVGInstDll', 'StopRelAgent'),
  ('UpgradePreUpgrade', 1, 'TVGInstDll', 'UpgradePreUpgrade'),
  ('UpgradeCleanUpUninstalledVersion', 1, 'TVGInstDll', 'UpgradeCleanUpUninstalledVersion'),
  ('SaveOldConfXmlToTempDir', 1, 'TVGInstDll', 'SaveOldConfXmlToTempDir'),
  ('RegisterEngineHost', 2, 'tvgenginehost', '-RegServer'),
  ('RegisterService', 2, 'zimtvgesrv', '-Service'),
  ('RegisterInterceptorLib', 1025, 'TVGInstDll', 'RegisterInterceptorLib'),
  ('RegisterSMTPInterceptor', 1025, 'TVGInstDll', 'RegisterSMTPInterceptor'),
  ('SetDefaultProductConfig', 1025, 'TVGInstDll', 'SetDefaultProductConfig'),
  ('SetNewConfigFromXml', 1, 'TVGInstDll', 'SetNewConfigFromXml'),
  ('UpgradePostUpgrade', 1, 'TVGInstDll', 'UpgradePostUpgrade'),
  ('RegisterCorvexConnectorCA', 1, 'TVGInstDll', 'RegisterCorvexConnectorCA'),
  ('ActivateAV', 1, 'TVGInstDll', 'ActivateAV'),
  ('ActivateAs', 1, 'TVGInstDll', 'ActivateAs'),
  ('StartExchangeStore', 1, 'TVGInstDll', 'StartExchangeStore'),
  ('StartIISServices', 1, 'TVGInstDll', 'StartIISServices'),
  ('StartRelAgent', 1, 'TVGInstDll', 'StartRelAgent'),
  ('UnregisterSMTPInterceptor', 1, 'TVGInstDll', 'UnregisterSMTPInterceptor'),
  ('RemoveVirusScanRegistration', 1, 'TVGInstDll', 'RemoveVirusScanRegistration'),
  ('UnregisterCorvexConnectorCA', 1, 'TVGInstDll', 'UnregisterCorvexConnectorCA'),
  ('UnregisterService', 66, 'zimtvgesrv', '-UnregServer'),
  ('RemoveInstallationFolder', 1, 'TVGInstDll', 'RemoveInstallationFolder'),
  ('DeleteTempFiles', 1, 'TVGInstDll', 'DeleteTempFiles');

INSERT INTO InstallExecuteSequence VALUES
  ('RegisterInstallerInstance', '', 10),
  ('VerifySystemRequirements', '', 20),
  ('CheckForPreviousVersions', 'NOT Installed', 30),
  ('CheckForThirdPartyAV', 'NOT Installed', 40),
  ('IsUpgradeZimx', 'NOT Installed', 45),
  ('IsUpgradeZtr', 'NOT Installed', 50),
  ('GetAVState', '', 60),
  ('EvaluateFeatureActions', '', 70),
  ('SaveInstallParams', 'NOT REMOVE', 80),
  ('CheckStopCluster', '', 90),
  ('StopExchangeStore', '', 100),
  ('StopIISServices', '', 110),
  ('StopAVService', '', 120),
  ('StopASService', '', 130),
  ('StopRelAgent', 'REMOVE', 140),
  ('SaveOldConfXmlToTempDir', 'ISUPGRADEZIMX = "Yes"', 145),
  ('UpgradePreUpgrade', 'ISUPGRADEZTR = "Yes"', 150),
  ('RemoveExistingProducts', 'ISUPGRADEZTR = "Yes"', 155),
  ('UpgradeCleanUpUninstalledVersion', 'ISUPGRADEZTR = "Yes"', 158),
  ('JournalInstallFolder', 'NOT REMOVE', 160),
  ('InstallFiles', 'NOT REMOVE', 200),
  ('WriteRegistryValues', 'NOT REMOVE', 210),
  ('SelfRegModules', 'NOT REMOVE', 220),
  ('RegisterEngineHost', 'NOT REMOVE', 225),
  ('RegisterService', 'NOT REMOVE', 230),
  ('RegisterInterceptorLib', 'NOT REMOVE', 240),
  ('RegisterSMTPInterceptor', 'NOT REMOVE', 250),
  ('SetDefaultProductConfig', 'NOT REMOVE AND (NOT Installed OR NOT TVGCONFPRESENT)', 260),
  ('SetNewConfigFromXml', 'ISUPGRADEZIMX = "Yes"', 265),
  ('UpgradePostUpgrade', 'ISUPGRADEZTR = "Yes"', 270),
  ('RegisterCorvexConnectorCA', 'NOT REMOVE', 280),
  ('ActivateAV', 'NOT REMOVE AND PROPCONFIRMASAVPROTECTION_ENABLEAV', 285),
  ('ActivateAs', 'NOT REMOVE AND PROPCONFIRMASAVPROTECTION_ENABLEAS', 286),
  ('StopServices', 'NOT REMOVE AND (PROPCONFIRMASAVPROTECTION_ENABLEAV OR PROPCONFIRMASAVPROTECTION_ENABLEAS)', 287),
  ('StartExchangeStore', 'RESTARTSTORE = "Yes" AND NOT REMOVE', 290),
  ('StartIISServices', 'RESTARTIIS = "Yes" AND NOT REMOVE', 300),
  ('RegisterProduct', 'NOT REMOVE', 310),
  ('UnregisterSMTPInterceptor', 'REMOVE', 410),
  ('RemoveVirusScanRegistration', 'REMOVE', 420),
  ('UnregisterCorvexConnectorCA', 'REMOVE', 430),
  ('DeleteServices', 'REMOVE', 440),
  ('UnregisterService', 'REMOVE', 450),
  ('SelfUnregModules', 'REMOVE', 460),
  ('RemoveRegistryValues', 'REMOVE', 470),
  ('RemoveFiles', 'REMOVE', 480),
  ('UnregisterProduct', 'REMOVE', 490),
  ('RemoveInstallationFolder', 'REMOVE', 495),
  ('DeleteTempFiles', '', 500);

-- Unattended runs: the answers the package gives its questions when the command line
-- gives none. Removal keeps the logs and the other data the service made (1021).
INSERT INTO Answer VALUES ('1021', 'no');

INSERT INTO Error VALUES
  (2000, 'The Exchange setup type could not be determined: [2]'),
  (2001, 'Internal error of the installation at [2] [3]'),
  (2003, 'The operating system version is not supported.'),
  (2004, 'The default configuration could not be written: [2]'),
  (2007, 'A service could not be started again: [2]'),
  (2008, 'Starting the stopped services failed: [2]'),
  (2009, 'The operating system does not match the Exchange setup type.'),
  (2010, 'No supported Exchange installation found.'),
  (2011, 'Exchange 2003 found.'),
  (2012, 'Exchange 2000 with service pack 2 found.'),
  (2014, 'Writing the default configuration.'),
  (2016, 'The default configuration is written.'),
  (2017, 'The file [2] is in use or protected: [3]'),
  (2018, 'The file [2] could not be replaced: [3]'),
  (2019, 'The operating system matches the Exchange setup type.'),
  (2023, 'The information store could not be opened: [2]'),
  (2024, 'Opening the information store failed: [2]'),
  (2025, 'Registry failure: key [2], value [3], code [4]'),
  (2027, 'Looking for earlier versions.'),
  (2028, 'The earlier versions could not be looked for.'),
  (2030, 'Another vendor''s store scanning library is registered.'),
  (2032, 'The store scanning registration could not be read.'),
  (2033, 'Store scanning library registered: [2] [3]'),
  (2035, 'A stale store scanning registration was removed.'),
  (2036, 'A stale store scanning registration could not be removed: [2]'),
  (2038, 'The store plug-in could not be registered: [2]'),
  (2040, 'Registering the store plug-in.'),
  (2041, 'The store plug-in is registered.'),
  (2042, 'The service could not be stopped: [2]'),
  (2043, 'Stopping the service failed: [2]'),
  (2044, 'Stopping the anti-spam service failed: [2]'),
  (2045, 'The anti-spam service could not be stopped: [2]'),
  (2046, 'Binding the SMTP filter sink.'),
  (2047, 'The SMTP filter sink is bound.'),
  (2048, 'Binding the SMTP filter sink failed: [2]'),
  (2049, 'The SMTP filter sink could not be bound: [2]'),
  (2050, 'Removing the SMTP filter sink''s binding.'),
  (2051, 'The SMTP filter sink''s binding is removed.'),
  (2052, 'Removing the SMTP filter sink''s binding failed: [2]'),
  (2053, 'The SMTP filter sink''s binding could not be removed: [2]'),
  (2058, 'The cluster could not be examined.'),
  (2059, '[2]');
