// The records the program's services answer the panel with, as they write
// them to JSON: the fields the pages read, field by field. A field the
// service may leave out is optional. results.ts says which method answers
// which.
import type { JobSchedule } from '../work/jobs';

// A localized text: a plain string, or one per language ({"en": ..., "zh": ...}).
export type Localized = string | Record<string, string>;

// ---- BootService, MonitorService ----

export interface BootSnapshot {
  stage?: string;
  progress?: number;
  message?: string;
  done?: boolean;
}

export interface ResourceSnapshot {
  cpu?: { model_name?: string; logical_cores?: number; usage_percent?: number };
  memory?: { used_bytes?: number; total_bytes?: number; usage_percent?: number };
  gpu?: { name?: string; vendor?: string; usage_percent?: number; used_memory_bytes?: number; total_memory_bytes?: number }[];
}

// ---- ModelService ----

export interface ModelRuntimeInfo {
  run_status?: string;
  port?: number;
  inference_engine?: string;
  context_size?: number;
  // The options the run in force was started with.
  options?: Record<string, unknown>;
}

export interface ModelInfo {
  name: string;
  // The catalogue names no file to download for this computer.
  no_download?: boolean;
  display_name?: Localized;
  description?: Localized;
  type: string;
  status: string;
  origin?: string;
  source_type?: string;
  inference_engines?: string[];
  author?: string;
  fit_level?: string;
  fit_score?: number;
  source_main_path?: string;
  install_path?: string;
  quantization?: string;
  parameter_count?: number;
  active_parameters?: number;
  is_moe?: boolean;
  file_size?: number;
  required_mem_gb?: number;
  parameters?: { context_size?: number; supports_image_input?: boolean } & Record<string, unknown>;
  runtime_info?: ModelRuntimeInfo;
}

// GetModelStartOptions: the model's type and the options its start takes, by section.
export interface ModelStartOptions {
  type?: string;
  llamacpp?: Record<string, unknown>;
  asr?: Record<string, unknown>;
  tts?: Record<string, unknown>;
}

export interface ChatLaunch {
  found: boolean;
  options?: Record<string, unknown>;
}

// A reason or warning by its stable code, with the values its words name.
export interface RecommendationNote {
  code: string;
  params?: Record<string, string>;
}

export interface ModelRecommendation {
  model_name: string;
  is_recommended?: boolean;
  recommend_score?: number;
  reasons?: string[];
  // The code of each reason, in the same order: the panel words them.
  reason_codes?: RecommendationNote[];
}

// ---- RuntimeService ----

export interface SystemInfo {
  version?: string;
  gpu_vendor?: string;
}

// Where the local API listens now: "http://localhost:<port>", or "" with
// listening false while it listens nowhere.
export interface Endpoint {
  endpoint?: string;
  port?: number;
  listening?: boolean;
}

// The configuration the panel shows and sets, by section.
export interface SystemConfig {
  api?: { port?: number; lan_accessible?: boolean };
  download?: { concurrent_downloads?: number; max_retries?: number; timeout?: number };
  storage?: Record<string, unknown> & { models_dir?: string; runtimes_dir?: string };
  log?: { level?: string };
  gateway?: { wechat_base_url?: string };
  work?: WorkConfig;
}

// The work agent's settings (the "work" section).
export interface WorkConfig {
  model?: string;
  workspace_root?: string;
  tool_profile?: string;
  tools?: { exec_command?: { enabled?: boolean } & Record<string, unknown> } & Record<string, unknown>;
  memory?: { enabled?: boolean; auto_extract?: boolean; preload_limit?: number } & Record<string, unknown>;
}

// GetSystemConfig, UpdateSystemConfig and MigrateDataDirectory answer the whole configuration.
export interface ConfigAnswer {
  config?: SystemConfig;
  // The work settings a change named that take effect at the next start.
  applies_at_next_start?: string[];
  // The tool switches that are off but that the work tool profile ignores ("full" has every tool).
  work_tools_ignored?: string[];
}

export interface OpenRouterSettings {
  api_key_configured?: boolean;
  masked_api_key?: string;
}

export interface RuntimeRecord {
  name: string;
  version: string;
  desc?: Localized;
  install_status: string;
  installed_versions?: string[];
  latest_version?: string;
  current_version?: string;
  installable?: boolean;
  install_path?: string;
  root_path?: string;
  os?: string;
  arch?: string;
  vendor?: string;
  meta?: { variants?: { variant_id?: string }[] };
}

export interface RuntimeUpdate {
  required: boolean;
  latest_version: string;
}

export interface GPUDevice {
  id: string;
  name?: string;
  vendor?: string;
  vram_bytes?: number;
  available?: boolean;
  source?: string;
}

export interface GPUDevices {
  runtime_installed?: boolean;
  devices?: GPUDevice[];
  error?: string;  // why llama-server's own list or the adapter probe was not used
}

// ---- AppService ----

export interface AppRecord {
  name: string;
  display_name?: Localized;
  description?: Localized;
  version?: string;
  install_status: string;
  run_status?: string;
  ui_modes?: { type: string; label?: string; endpoint?: string }[];
}

// ---- EnvFixService ----

export interface EnvironmentCheck {
  id: string;
  category: string;
  status: string;
  title: string;
  detail?: string;
  error_code?: string;
  repair: string;
  external_url?: string;
}

export interface EnvironmentReport {
  run_id: string;
  checked_at: string;
  status: string;
  checks: EnvironmentCheck[];
  automatic_repair_count?: number;
}

// ---- WorkService, WorkJobService ----

// The agent's workspace now, and whether the model may write in it.
export interface WorkspaceAccess {
  workspace: string;
  readOnly: boolean;
}

export interface WorkSessionInfo {
  threadID: string;
  title?: string;
  updatedAt?: string;
}

export interface WorkSession {
  // The stored AG-UI events of the thread, in order.
  events?: unknown[];
}

export interface SkillRequirements {
  os?: string[];
  bins?: string[];
  any_bins?: string[];
  env?: string[];
  config?: string[];
  python?: { name?: string }[];
  packages?: string[];
}

export interface WorkSkill {
  id: string;
  name: string;
  description: string;
  scope: string;
  source: string;
  enabled: boolean;
  eligible: boolean;
  bundled: boolean;
  // In a folder a model can write: off until the person approves these contents.
  needsApproval?: boolean;
  fingerprint?: string;
  requirements: SkillRequirements;
  missing: SkillRequirements;
  primaryEnv?: string;
  runtimeStatus?: string;
  runtimeMissing?: string[];
  runtimeLastError?: string;
  deletedAt?: string;
}

// GetWorkSkill: the record with its SKILL.md.
export interface WorkSkillDetail extends WorkSkill {
  skillMD?: string;
}

export interface SkillCredentialStatus {
  name: string;
  configured: boolean;
  primary?: boolean;
}

export interface SkillRuntimeStatus {
  status?: string;
  log?: string;
  lastError?: string;
}

export interface MarketSkill {
  slug: string;
  name?: string;
  description?: string;
  version?: string;
  author?: string;
}

export interface MarketPage {
  skills?: MarketSkill[];
}

export interface Toolchain {
  kind: string;
  version: string;
  installed: boolean;
  path?: string;
  missing?: string | string[];
}

export interface WorkMemory {
  id: string;
  scope: string;
  workspaceRoot?: string;
  content: string;
  kind: string;
  topics?: string[];
  // "manual" (the person, here), "explicit" (the model's tool), "auto" (extracted by a model).
  source?: string;
  sourceThreadID?: string;
  createdAt?: string;
  pinned?: boolean;
  updatedAt?: string;
  deletedAt?: string;
}

export interface MemoryAuditEntry {
  id: string;
  action: string;
  createdAt: string;
  before?: { content?: string };
  after?: { content?: string };
}

export interface WorkJob {
  id: string;
  name?: string;
  enabled: boolean;
  schedule: JobSchedule;
  stats?: { run_count?: number; success_count?: number; failure_count?: number; delivery_failure_count?: number };
  message: string;
  // "model" when a model added or last changed it through its job tool.
  created_by?: string;
  conversation?: string;
  created_at?: string;
  last_run_at?: string;
  next_run_at?: string;
  last_status?: string;
  last_error?: string;
  last_output?: string;
}

// ---- BenchmarkService ----

export interface BenchmarkCase {
  model_name?: string;
  variant_id: string;
  context_size: number;
  status: string;
  ttft_ms_avg?: number;
  output_tokens_tps?: number;
  predicted_tokens_tps?: number;
  prompt_tokens_tps?: number;
  error?: string;
  // The launch options the case ran with, and whether they were the model's saved ones.
  effective_launch_params?: Record<string, unknown>;
  kept_launch_settings?: boolean;
}

// Where an active run is: case i of n and what it does within it.
export interface BenchmarkProgress {
  case_index: number;
  total_cases: number;
  model_name?: string;
  variant_id?: string;
  context_size?: number;
  stage?: string;
  message?: string;
  request?: number;
  requests?: number;
  percent?: number;
}

export interface BenchmarkRun {
  id: string;
  created_at: string;
  status: string;
  config: { model_name: string; model_names?: string[]; variants: string[]; context_sizes: number[]; repeat_count?: number };
  summary: { total_cases: number; succeeded: number; failed: number; canceled: number; skipped?: number; avg_tps?: number; avg_ttft_ms?: number; avg_duration_ms?: number };
  cases: BenchmarkCase[];
  error_message?: string;
  progress?: BenchmarkProgress;
}

// ListRuns: a run without its cases.
export interface BenchmarkRunItem {
  id: string;
  created_at: string;
  finished_at?: string;
  status: string;
  model_name: string;
  model_names?: string[];
  variants?: string[];
  context_sizes?: number[];
  summary?: BenchmarkRun['summary'];
  error_message?: string;
}

export interface BenchmarkExport {
  markdown?: string;
  csv?: string;
}

// ---- MeetingService, SummaryExportService ----

export interface MeetingRecord {
  id: string;
  title: string;
  status: string;
  note: string;
  merged_wav_path?: string;
  transcript_chars: number;
  started_at: string;
  stopped_at?: string;
  updated_at?: string;
}

export interface Participant {
  id: string;
  name: string;
  role: string;
}

export interface TranscriptSegment {
  source: string;
  segment_id?: string;
  text: string;
  is_final: boolean;
  sequence: number;
  start_time_seconds: number;
  duration_seconds: number;
}

export interface MeetingNotes {
  content: string;
  draft_content?: string;
  status: string;
  error_code?: string;
  error_message?: string;
  version: number;
}

export interface MeetingDetail {
  record: MeetingRecord;
  participants: Participant[] | null;
  transcripts: TranscriptSegment[];
  summary: MeetingNotes;
}

export interface MeetingList {
  items?: MeetingRecord[];
  total?: number;
}

export interface AudioDevice {
  id: string;
  name: string;
  is_default: boolean;
}

export interface AudioDevices {
  microphones?: AudioDevice[];
  speakers?: AudioDevice[];
}

export interface AudioPreflight {
  active: boolean;
  passed: boolean;
  mic_peak: number;
  mic_rms: number;
  speaker_peak: number;
  speaker_rms: number;
  sample_ready: boolean;
  message?: string;
}

export interface MeetingSettings {
  asr_model_name?: string;
  summary_model_name?: string;
  asr_language?: string;
  updated_at?: string;
}

export interface NotesModel {
  model_name: string;
  automatic: boolean;
  running: boolean;
}

export interface ExportedFile {
  content?: string;
  file_name?: string;
  mime_type?: string;
}

// ---- AccountService, OtaService, StartupNoticeService ----

export interface UserInfo {
  id: number;
  nickname: string;
  email: string;
  phone: string;
  avatar: string;
  is_logged_in: boolean;
  currentPlan?: { name?: string; nameEn?: string };
}

export interface CloudModel {
  id: string;
  name: string;
  context_window?: number;
}

export interface CloudModels {
  auto?: CloudModel[];
  cloud?: CloudModel[];
}

export interface LoginAnswer {
  user_info?: { id?: number | string };
}

export interface WechatPoll {
  status?: string;
  token?: string;
  message?: string;
}

// A store the program could not open at a start: its damaged file was set
// aside and a fresh one made in its place.
export interface SetAsideStore {
  store: string;
  aside: string;
  // For the kept keys: the keys the records say were given and no store
  // holds now, to be entered again.
  keys_lost?: LostKey[];
}

// A key to enter again: an endpoint's API key, or a messaging binding's login.
export interface LostKey {
  kind: 'endpoint' | 'binding';
  name: string;
  platform?: string;
}

export interface RestartNotice {
  show?: boolean;
  version?: string;
  // Per language ("en", "zh-CN"): the notes' lines.
  release_notes?: Record<string, string[]>;
}

// ---- PanelService ----

export interface OperationArtifact {
  name: string;
  mime_type: string;
  bytes: number;
  sha256: string;
  path?: string;
}

export interface SkillOperation {
  id: string;
  kind: string;
  model?: string;
  runtime?: string;
  status: string;
  stage?: string;
  progress?: number;
  speed_bps?: number;
  downloaded_bytes?: number;
  total_bytes?: number;
  artifacts?: OperationArtifact[];
  error?: string;
  audio_result?: { text?: string; language?: string };
  created_at: string;
  updated_at: string;
}

export interface ArtifactContent {
  data_base64?: string;
  mime_type?: string;
}

// ---- GatewayService, PersonaService ----

export interface BindingSession {
  id: string;
  platform: string;
  platform_label: string;
  target_type?: string;
  agent_id: string;
  persona_id: string;
  status: string;
  status_label: string;
  // The codes of the label, the message and a name of the gateway's own (records stored earlier have none).
  status_code?: string;
  qr_code_data_url: string;
  account_id?: string;
  token?: string;
  scanned_nickname: string;
  scanned_nickname_code?: string;
  message: string;
  message_code?: string;
  expires_at: string;
  updated_at: string;
}

export interface Credential {
  id: string;
  platform: string;
  label: string;
  app_id: string;
  client_secret: string;
  account_id: string;
  token: string;
  base_url: string;
  status: string;
  status_label: string;
  // The code of the label (records stored earlier have none).
  status_code?: string;
}

export interface Binding {
  id: string;
  platform: string;
  platform_label: string;
  agent_id?: string;
  persona_id?: string;
  credential?: Credential;
  external_user_id: string;
  display_name: string;
  // The code of a name of the gateway's own.
  display_name_code?: string;
  status: string;
  status_label: string;
  // The code of the state the WeChat runtime marked the binding with, when it did.
  status_code?: string;
  // The code of a label the runtime did not mark (records stored earlier have none).
  label_code?: string;
  connection_state?: string;
  last_bound_at: string;
}

export interface GatewayState {
  bindings: Binding[];
  credentials: Credential[];
  active_bindings: Record<string, string>;
  platform_support: { key: string; label: string; supports_qr_code: boolean; supports_confirm_bind: boolean }[];
}

export interface AssistantStrategy {
  mode: string;
  auto_preference: string;
  manual_model_name: string;
  resolved_model_name: string;
  model_label: string;
  display_label: string;
}

export interface AssistantState {
  platforms: { key: string; label: string; enabled: boolean; supports_qr_code: boolean; status_label: string }[];
  bindings: Binding[];
  active_binding_id: string;
  strategy: AssistantStrategy;
  sessions: BindingSession[];
}

export interface Activity {
  id: string;
  type: string;
  time: string;
  title: string;
  detail: string;
  // What happened and the values its words name ("name", "reason", "cause"); entries stored earlier have none.
  code?: string;
  params?: Record<string, string>;
}

export interface Persona {
  id: string;
  name: string;
  archetype_label: string;
  summary: string;
  tags: string[];
  agent_count: number;
}

export interface Agent {
  id: string;
  name: string;
  persona_id: string;
  persona: string;
  platform: string;
  status: string;
  status_tone: string;
  // The code of the status, and what was said of its change (records stored earlier have none).
  status_code?: string;
  status_detail?: string;
  connection_state: string;
  connection: string;
  last_active: string;
  // When last_active was set (records stored earlier have none).
  last_active_at?: string;
  delay: string;
  requests: string;
  errors: string;
  webhook: string;
  token: string;
  capabilities: string[];
  model_strategy: string;
  sync_memory: boolean;
  keep_history: boolean;
  logs: Activity[];
  conversations: { id: string; role: string; time: string; content: string }[];
  [key: string]: unknown;
}

export interface PersonaConsole {
  active_persona_id: string;
  active_agent_id: string;
  personas: Persona[];
  agents: Agent[];
  recent_activities: Activity[];
}
