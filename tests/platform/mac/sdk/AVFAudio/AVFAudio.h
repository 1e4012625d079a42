// Stand-in for the AVFAudio the backend uses (see ../README.md).
#pragma once

#include <CoreAudioTypes/CoreAudioTypes.h>
#include <Foundation/Foundation.h>

#pragma clang assume_nonnull begin

typedef uint32_t AVAudioFrameCount;
typedef uint32_t AVAudioPacketCount;
typedef uint32_t AVAudioChannelCount;

typedef NS_ENUM(NSUInteger, AVAudioCommonFormat) {
  AVAudioOtherFormat = 0,
  AVAudioPCMFormatFloat32 = 1,
  AVAudioPCMFormatFloat64 = 2,
  AVAudioPCMFormatInt16 = 3,
  AVAudioPCMFormatInt32 = 4,
};

API_AVAILABLE_MACOS(10.10)
@interface AVAudioFormat : NSObject
- (nullable instancetype)initWithCommonFormat:(AVAudioCommonFormat)format
                                   sampleRate:(double)sampleRate
                                     channels:(AVAudioChannelCount)channels
                                  interleaved:(BOOL)interleaved;
@end

API_AVAILABLE_MACOS(10.10)
@interface AVAudioBuffer : NSObject
@end

API_AVAILABLE_MACOS(10.10)
@interface AVAudioPCMBuffer : AVAudioBuffer
- (nullable instancetype)initWithPCMFormat:(AVAudioFormat*)format
                          bufferListNoCopy:(const AudioBufferList*)bufferList
                               deallocator:(void (^_Nullable)(const AudioBufferList*))deallocator
    API_AVAILABLE_MACOS(12.0);
@property(nonatomic) AVAudioFrameCount frameLength;
@property(nonatomic, readonly) int16_t* _Nonnull const* _Nullable int16ChannelData;
@end

typedef NS_ENUM(NSInteger, AVAudioConverterInputStatus) {
  AVAudioConverterInputStatus_HaveData = 0,
  AVAudioConverterInputStatus_NoDataNow = 1,
  AVAudioConverterInputStatus_EndOfStream = 2,
} API_AVAILABLE_MACOS(10.11);

typedef NS_ENUM(NSInteger, AVAudioConverterOutputStatus) {
  AVAudioConverterOutputStatus_HaveData = 0,
  AVAudioConverterOutputStatus_InputRanDry = 1,
  AVAudioConverterOutputStatus_EndOfStream = 2,
  AVAudioConverterOutputStatus_Error = 3,
} API_AVAILABLE_MACOS(10.11);

typedef AVAudioBuffer* _Nullable (^AVAudioConverterInputBlock)(
    AVAudioPacketCount inNumberOfPackets, AVAudioConverterInputStatus* outStatus)
    API_AVAILABLE_MACOS(10.11);

API_AVAILABLE_MACOS(10.11)
@interface AVAudioConverter : NSObject
- (nullable instancetype)initFromFormat:(AVAudioFormat*)fromFormat
                               toFormat:(AVAudioFormat*)toFormat;
- (void)reset;
@property(nonatomic) BOOL downmix;
@property(nonatomic) BOOL dither;
- (AVAudioConverterOutputStatus)convertToBuffer:(AVAudioBuffer*)outputBuffer
                                          error:(NSError**)outError
                             withInputFromBlock:(AVAudioConverterInputBlock)inputBlock;
@end

#pragma clang assume_nonnull end
