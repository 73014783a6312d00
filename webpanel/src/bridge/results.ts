// What each front-end method answers, as the program's services write it to
// JSON: per service and method the type of the answer (the records are in
// records.ts), so that call() returns it. A method that only succeeds or
// fails answers null. The table covers every method of names.ts (the check
// at the end fails type-checking when one is missing or one is extra).
import { MethodName, ServiceName } from './names';
import {
  Agent,
  AppRecord,
  ArtifactContent,
  AssistantState,
  AssistantStrategy,
  AudioDevices,
  AudioPreflight,
  BenchmarkExport,
  BenchmarkRun,
  BenchmarkRunItem,
  Binding,
  BindingSession,
  BootSnapshot,
  ChatLaunch,
  CloudModels,
  ConfigAnswer,
  Endpoint,
  EnvironmentReport,
  ExportedFile,
  GPUDevices,
  GatewayState,
  LoginAnswer,
  MarketPage,
  MeetingDetail,
  MeetingList,
  MeetingNotes,
  MeetingSettings,
  MemoryAuditEntry,
  ModelInfo,
  ModelRecommendation,
  ModelRuntimeInfo,
  ModelStartOptions,
  NotesModel,
  OpenRouterSettings,
  Participant,
  PersonaConsole,
  ResourceSnapshot,
  RestartNotice,
  RuntimeRecord,
  RuntimeUpdate,
  SetAsideStore,
  SkillCredentialStatus,
  SkillOperation,
  SkillRuntimeStatus,
  SystemInfo,
  Toolchain,
  UserInfo,
  WechatPoll,
  WorkJob,
  WorkMemory,
  WorkSession,
  WorkSessionInfo,
  WorkSkill,
  WorkSkillDetail,
  WorkspaceAccess,
} from './records';

// The records, for the pages that read them.
export * from './records';

// ---- per service and method ----

export interface Results {
  BootService: { GetBootSnapshot: BootSnapshot };
  MonitorService: { GetResourceSnapshot: ResourceSnapshot };
  ModelService: {
    ListModels: ModelInfo[] | null;
    GetModel: ModelInfo;
    InstallModel: null;
    CancelInstallModel: null;
    UninstallModel: null;
    StartModel: null;
    StopModel: null;
    ProbeLocalModel: Record<string, unknown>;
    ImportLocalModel: ModelInfo;
    GetModelStartOptions: ModelStartOptions;
    GetLatestSuccessfulChatLaunch: ChatLaunch;
    GetModelRuntimeInfo: ModelRuntimeInfo | null;
    RecommendModelsByScenario: ModelRecommendation[] | null;
  };
  RuntimeService: {
    GetSystemInfo: SystemInfo;
    GetEndpoint: Endpoint;
    GetSystemConfig: ConfigAnswer;
    UpdateSystemConfig: ConfigAnswer;
    MigrateDataDirectory: ConfigAnswer;
    GetOpenRouterSettings: OpenRouterSettings;
    UpdateOpenRouterSettings: OpenRouterSettings;
    ListRuntimes: RuntimeRecord[] | null;
    StartRuntimeInstall: null;
    CancelRuntimeInstall: null;
    UninstallRuntime: null;
    CheckRuntimeUpdateRequired: RuntimeUpdate;
    ListLlamaCppGPUDevices: GPUDevices;
  };
  // The values are strings the panel writes (JSON of its own where it keeps a record).
  HistoryService: { GetState: string; SetState: null; DeleteState: null };
  WorkService: {
    IsEnabled: boolean;
    ValidateWorkspaceDir: null;
    GetWorkspaceAccess: WorkspaceAccess;
    ListWorkSessions: WorkSessionInfo[] | null;
    GetWorkSession: WorkSession;
    DeleteWorkSession: null;
    ListWorkSkills: WorkSkill[] | null;
    GetWorkSkill: WorkSkillDetail;
    ImportWorkSkill: WorkSkill;
    UpdateWorkSkill: WorkSkill;
    SetWorkSkillEnabled: null;
    ApproveWorkSkill: null;
    RemoveWorkSkill: null;
    RestoreWorkSkill: null;
    ListWorkSkillCredentialStatus: SkillCredentialStatus[] | null;
    SetWorkSkillCredential: null;
    ListWorkSkillRuntimeStatus: SkillRuntimeStatus[] | null;
    PrepareWorkSkillRuntime: SkillRuntimeStatus;
    SearchMarrowickSkills: MarketPage;
    InstallMarrowickSkill: WorkSkill;
    ListWorkToolchains: Toolchain[] | null;
    InstallWorkToolchain: Toolchain;
    ListWorkMemories: WorkMemory[] | null;
    RememberWorkMemory: WorkMemory;
    UpdateWorkMemory: WorkMemory;
    DeleteWorkMemory: null;
    RestoreWorkMemory: null;
    ListWorkMemoryAudit: MemoryAuditEntry[] | null;
  };
  WorkJobService: {
    ListWorkJobs: WorkJob[] | null;
    CreateWorkJob: WorkJob;
    SetWorkJobEnabled: WorkJob;
    RunWorkJobNow: WorkJob;
    RemoveWorkJob: null;
  };
  BenchmarkService: {
    ListRuns: BenchmarkRunItem[] | null;
    GetRun: BenchmarkRun;
    StartRun: BenchmarkRun;
    CancelRun: null;
    DeleteRun: null;
    ExportRun: BenchmarkExport;
  };
  AppService: {
    ListApps: AppRecord[] | null;
    InstallApp: null;
    UninstallApp: null;
    StartApp: null;
    StopApp: null;
    GetAppLogs: string[] | null;
  };
  EnvFixService: {
    GetEnvironmentReport: EnvironmentReport;
    RecheckEnvironment: EnvironmentReport;
    StartEnvironmentRepair: null;
  };
  MeetingService: {
    ListMeetings: MeetingList;
    GetMeeting: MeetingDetail;
    DeleteMeeting: null;
    ListParticipants: Participant[] | null;
    UpsertParticipant: Participant;
    DeleteParticipant: null;
    StartMeeting: MeetingDetail;
    StopMeeting: MeetingDetail;
    PauseRecording: null;
    ResumeRecording: null;
    SwitchAudioDevices: null;
    UpdateMeetingMetadata: MeetingDetail;
    ListAudioDevices: AudioDevices;
    StartAudioPreflight: AudioPreflight;
    GetAudioPreflightState: AudioPreflight;
    PlayAudioPreflightTone: null;
    PlayAudioPreflightMicSample: null;
    ConfirmAudioPreflight: AudioPreflight;
    StopAudioPreflight: null;
    GetMeetingSettings: MeetingSettings;
    UpdateMeetingSettings: MeetingSettings;
    GetMeetingNotesModel: NotesModel;
    GenerateSummaryWithOptions: MeetingNotes;
    CancelSummary: null;
  };
  SummaryExportService: { ExportSummaryContent: ExportedFile };
  AccountService: {
    IsAccountSystemEnabled: boolean;
    IsWechatLoginEnabled: boolean;
    IsEmailLoginEnabled: boolean;
    GetCurrentUserInfo: UserInfo;
    GetCloudOpenAIBaseURL: string;
    ListAvailableDeruModels: CloudModels;
    Logout: null;
    SendEmailVerificationCode: string;
    EmailLogin: LoginAnswer;
    // The login's state, to poll and to ask the code's picture for.
    BeginWechatLogin: string;
    GetWechatLoginQRDataURL: string;
    PollWechatLogin: WechatPoll;
    FinalizeWechatLogin: LoginAnswer;
  };
  // DownloadUpdate answers the downloaded package's path.
  OtaService: { DownloadUpdate: string; DoUpdate: null; GetLastCheck: { Message?: string; Data?: Record<string, unknown> | null } | null };
  StartupNoticeService: { GetPostOtaRestartNotice: RestartNotice };
  StoreNoticeService: { ListSetAsideStores: SetAsideStore[] };
  TelemetryService: { TrackEvent: null; IdentifyUser: null; Flush: null };
  FeedbackService: { AppVersion: string; CanSubmitFeedback: boolean; SubmitFeedback: null };
  PanelService: {
    ListSkillOperations: SkillOperation[] | null;
    CancelSkillOperation: SkillOperation;
    ReadSkillOperationArtifact: ArtifactContent;
  };
  GatewayService: {
    GetState: GatewayState;
    SetAgentOnline: Binding;
    SetAgentOffline: Binding;
    StartBinding: { session: BindingSession };
    GetSession: BindingSession;
    ConfirmBinding: Binding;
    CancelBinding: BindingSession;
    GetAssistantChatIMState: AssistantState;
    UpdateAssistantChatIMStrategy: AssistantStrategy;
    StartAssistantChatIMBinding: BindingSession;
    CancelAssistantChatIMBinding: BindingSession;
    UnbindAssistantChatIMBinding: null;
  };
  PersonaService: {
    GetConsoleState: PersonaConsole;
    UpdateAgentSettings: Agent;
    SetAgentOnline: Agent;
    SetAgentOffline: Agent;
    SetActivePersona: null;
    SetActiveAgent: null;
  };
}

// The answer of service.method.
export type ResultOf<S extends ServiceName, M extends MethodName<S>> = M extends keyof Results[S] ? Results[S][M] : never;

// Every service and method of names.ts has its answer here, and nothing else.
type Covers = { [S in ServiceName]: { [M in MethodName<S>]: unknown } };
type Extra = { [S in ServiceName]: Exclude<keyof Results[S], MethodName<S>> }[ServiceName];
const covered: Results extends Covers ? ([Extra] extends [never] ? true : false) : false = true;
void covered;
