export { STORAGE_KEYS, type StorageKey } from './keys';
export * from './features';
export * from './records';
