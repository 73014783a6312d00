// The front-end services and methods the panel calls, by the names start-up
// registers them under. Every call goes through this table (the client's
// types allow no other name), and the panel suite checks it against the
// running program's registry, so a renamed method fails the suite.
export const SERVICES = {
  BootService: ['GetBootSnapshot'],
  MonitorService: ['GetResourceSnapshot'],
  ModelService: [
    'ListModels',
    'GetModel',
    'InstallModel',
    'CancelInstallModel',
    'UninstallModel',
    'StartModel',
    'StopModel',
    'ProbeLocalModel',
    'ImportLocalModel',
    'GetModelStartOptions',
    'GetModelRuntimeInfo',
    'RecommendModelsByScenario',
  ],
  RuntimeService: [
    'GetSystemInfo',
    'GetEndpoint',
    'GetSystemConfig',
    'UpdateSystemConfig',
    'MigrateDataDirectory',
    'GetOpenRouterSettings',
    'UpdateOpenRouterSettings',
    'ListRuntimes',
    'StartRuntimeInstall',
    'CancelRuntimeInstall',
    'UninstallRuntime',
    'CheckRuntimeUpdateRequired',
    'ListLlamaCppGPUDevices',
  ],
  HistoryService: ['GetState', 'SetState', 'DeleteState'],
  WorkService: [
    'IsEnabled',
    'ValidateWorkspaceDir',
    'ListWorkSessions',
    'GetWorkSession',
    'DeleteWorkSession',
    'ListWorkSkills',
    'GetWorkSkill',
    'ImportWorkSkill',
    'UpdateWorkSkill',
    'SetWorkSkillEnabled',
    'RemoveWorkSkill',
    'RestoreWorkSkill',
    'ListWorkSkillCredentialStatus',
    'SetWorkSkillCredential',
    'ListWorkSkillRuntimeStatus',
    'PrepareWorkSkillRuntime',
    'SearchMarrowickSkills',
    'InstallMarrowickSkill',
    'ListWorkToolchains',
    'InstallWorkToolchain',
    'ListWorkMemories',
    'RememberWorkMemory',
    'UpdateWorkMemory',
    'DeleteWorkMemory',
    'RestoreWorkMemory',
    'ListWorkMemoryAudit',
  ],
  WorkJobService: ['ListWorkJobs', 'CreateWorkJob', 'SetWorkJobEnabled', 'RunWorkJobNow', 'RemoveWorkJob'],
  BenchmarkService: ['ListRuns', 'GetRun', 'StartRun', 'CancelRun', 'DeleteRun', 'ExportRun'],
  AppService: ['ListApps', 'InstallApp', 'UninstallApp', 'StartApp', 'StopApp', 'GetAppLogs'],
  EnvFixService: ['GetEnvironmentReport', 'RecheckEnvironment', 'StartEnvironmentRepair'],
} as const;

export type ServiceName = keyof typeof SERVICES;
export type MethodName<S extends ServiceName> = (typeof SERVICES)[S][number];

// The front-end events the panel listens to.
export const EVENTS = {
  boot: 'boot:event',
  bus: 'brindell:event',
  environment: 'environment:event',
} as const;
