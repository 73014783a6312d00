// The part of Prism's core the highlighter uses (the package ships no types).
declare module 'prismjs/components/prism-core' {
  export interface Token {
    type: string;
    content: string | Token | (string | Token)[];
    alias?: string | string[];
  }
  export type Grammar = Record<string, unknown>;
  const Prism: {
    languages: Record<string, Grammar | undefined>;
    tokenize(text: string, grammar: Grammar): (string | Token)[];
  };
  export default Prism;
}
declare module 'prismjs/components/*';
