// Every command and event between the pages and the native side. The commands,
// their argument keys, the window labels, the records and enumerations the
// native side describes, and the data file's defaults are generated from the
// native command table (./contract.generated.ts); the
// records the native side writes by hand are declared in ./declared.ts, the
// events in ./event-contract.ts.
export * from './contract.generated';
export * from './declared';
export * from './event-contract';
