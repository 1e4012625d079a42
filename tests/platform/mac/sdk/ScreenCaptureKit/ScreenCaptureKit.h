// Stand-in for the ScreenCaptureKit the backend uses (see ../README.md).
#pragma once

#include <CoreGraphics/CoreGraphics.h>
#include <CoreMedia/CoreMedia.h>
#include <Foundation/Foundation.h>
#include <dispatch/dispatch.h>

#pragma clang assume_nonnull begin

API_AVAILABLE_MACOS(12.3)
@interface SCDisplay : NSObject
@property(readonly) CGDirectDisplayID displayID;
@end

API_AVAILABLE_MACOS(12.3)
@interface SCRunningApplication : NSObject
@end

API_AVAILABLE_MACOS(12.3)
@interface SCWindow : NSObject
@end

API_AVAILABLE_MACOS(12.3)
@interface SCShareableContent : NSObject
+ (void)getShareableContentExcludingDesktopWindows:(BOOL)excludeDesktopWindows
                               onScreenWindowsOnly:(BOOL)onScreenWindowsOnly
                                 completionHandler:
                                     (void (^)(SCShareableContent* _Nullable shareableContent,
                                               NSError* _Nullable error))completionHandler;
@property(readonly) NSArray<SCDisplay*>* displays;
@end

API_AVAILABLE_MACOS(12.3)
@interface SCContentFilter : NSObject
- (instancetype)initWithDisplay:(SCDisplay*)display
          excludingApplications:(NSArray<SCRunningApplication*>*)applications
               exceptingWindows:(NSArray<SCWindow*>*)exceptingWindows;
@end

API_AVAILABLE_MACOS(12.3)
@interface SCStreamConfiguration : NSObject
@property(nonatomic, assign) size_t width;
@property(nonatomic, assign) size_t height;
@property(nonatomic, assign) CMTime minimumFrameInterval;
@property(nonatomic, assign) BOOL capturesAudio API_AVAILABLE_MACOS(13.0);
@property(nonatomic, assign) NSInteger sampleRate API_AVAILABLE_MACOS(13.0);
@property(nonatomic, assign) NSInteger channelCount API_AVAILABLE_MACOS(13.0);
@property(nonatomic, assign) BOOL excludesCurrentProcessAudio API_AVAILABLE_MACOS(13.0);
@end

FOUNDATION_EXPORT NSErrorDomain const SCStreamErrorDomain API_AVAILABLE_MACOS(12.3);

// NS_ERROR_ENUM(SCStreamErrorDomain, ...) in the SDK.
typedef NS_ENUM(NSInteger, SCStreamErrorCode) {
  SCStreamErrorUserDeclined = -3801,
  SCStreamErrorFailedApplicationConnectionInterrupted = -3805,
  SCStreamErrorNoDisplayList = -3814,
  SCStreamErrorNoCaptureSource = -3815,
  SCStreamErrorUserStopped = -3817,
} API_AVAILABLE_MACOS(12.3);

typedef NS_ENUM(NSInteger, SCStreamOutputType) {
  SCStreamOutputTypeScreen,
  SCStreamOutputTypeAudio API_AVAILABLE_MACOS(13.0),
  SCStreamOutputTypeMicrophone API_AVAILABLE_MACOS(15.0),
};

@class SCStream;

// @required here, @optional in the SDK: see ../README.md.
API_AVAILABLE_MACOS(12.3)
@protocol SCStreamOutput <NSObject>
@required
- (void)stream:(SCStream*)stream
    didOutputSampleBuffer:(CMSampleBufferRef)sampleBuffer
                   ofType:(SCStreamOutputType)type;
@end

API_AVAILABLE_MACOS(12.3)
@protocol SCStreamDelegate <NSObject>
@required
- (void)stream:(SCStream*)stream didStopWithError:(NSError*)error;
@end

API_AVAILABLE_MACOS(12.3)
@interface SCStream : NSObject
- (instancetype)initWithFilter:(SCContentFilter*)contentFilter
                 configuration:(SCStreamConfiguration*)streamConfig
                      delegate:(nullable id<SCStreamDelegate>)delegate;
- (BOOL)addStreamOutput:(id<SCStreamOutput>)output
                   type:(SCStreamOutputType)type
     sampleHandlerQueue:(nullable dispatch_queue_t)sampleHandlerQueue
                  error:(NSError**)error;
- (void)startCaptureWithCompletionHandler:
    (void (^_Nullable)(NSError* _Nullable error))completionHandler;
- (void)stopCaptureWithCompletionHandler:
    (void (^_Nullable)(NSError* _Nullable error))completionHandler;
@end

#pragma clang assume_nonnull end
