// Types of the build-time settings the page reads from the Vite environment.
/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_ANSWER_REVEAL_USERNAME?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
